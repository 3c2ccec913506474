/*
 * Decodes a Vorbis bitstream held in memory into 8- or 16-bit offset-binary values, after a
 * pre-pass that refuses what a sample should not hold. InspectBitstream walks the Ogg pages with
 * libogg to count logical streams and tell grouped from chained ones, and parses the first
 * stream's setup header bit by bit to total its codebook entries and find its widest residue
 * range. tVorbisStream refuses on that layout, then opens the bytes through libvorbisfile over a
 * tMemoryStream handed to the library by callbacks. ReadValues pulls chunks through a thread-local
 * buffer into a sink, which DecodeIntoLayout uses to split stereo into two halves.
 */
#include "core/ogg/OggDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

#include <ogg/ogg.h>

#include "core/base/LittleEndian.h"

namespace {
// Each thread has its own transfer buffer, so decodes on several threads
// (the encoder's output check runs on worker threads) never share one.
thread_local uint8_t DecodeBuffer[kDecodeBufferSize];
}  // namespace

// Maps libvorbisfile's result codes to their constant names; any other code gives "Unknown".
std::string VorbisErrorName(int32_t code) {
    switch (code) {
        case OV_FALSE: return "OV_FALSE";
        case OV_EOF: return "OV_EOF";
        case OV_HOLE: return "OV_HOLE";
        case OV_EREAD: return "OV_EREAD";
        case OV_EFAULT: return "OV_EFAULT";
        case OV_EIMPL: return "OV_EIMPL";
        case OV_EINVAL: return "OV_EINVAL";
        case OV_ENOTVORBIS: return "OV_ENOTVORBIS";
        case OV_EBADHEADER: return "OV_EBADHEADER";
        case OV_EVERSION: return "OV_EVERSION";
        case OV_ENOTAUDIO: return "OV_ENOTAUDIO";
        case OV_EBADPACKET: return "OV_EBADPACKET";
        case OV_EBADLINK: return "OV_EBADLINK";
        case OV_ENOSEEK: return "OV_ENOSEEK";
        default: return "Unknown";
    }
}

// A code outside the known set is shown by number, such as "result -200".
std::string VorbisErrorReason(int32_t code) {
    switch (code) {
        case OV_FALSE: return "no data";
        case OV_EOF: return "the stream ends early";
        case OV_HOLE: return "a page is missing or damaged";
        case OV_EREAD: return "the data cannot be read";
        case OV_EFAULT: return "the decoder failed";
        case OV_EIMPL: return "a feature the decoder does not have";
        case OV_EINVAL: return "an invalid request to the decoder";
        case OV_ENOTVORBIS: return "no Vorbis data";
        case OV_EBADHEADER: return "the Vorbis headers are damaged";
        case OV_EVERSION: return "a Vorbis version the decoder does not know";
        case OV_ENOTAUDIO: return "a packet that holds no audio";
        case OV_EBADPACKET: return "a damaged packet";
        case OV_EBADLINK: return "a damaged link between streams";
        case OV_ENOSEEK: return "the stream cannot be searched";
        default: return "result " + std::to_string(code);
    }
}

// fread-style callback for libvorbisfile: it returns whole items read, 0 at the end or on any
// failure, since the library treats 0 as end of data.
size_t StreamRead(void* destination, size_t itemSize, size_t itemCount, void* dataSource) {
    if (itemSize == 0 || itemCount == 0) return 0;
    // The byte count must fit the int32_t that tStream::Read takes.
    if (itemCount > static_cast<size_t>(INT32_MAX) / itemSize) return 0;
    try {
        const int32_t n = static_cast<tStream*>(dataSource)->Read(destination, static_cast<int32_t>(itemSize * itemCount));
        // A partial trailing item is not counted.
        return n > 0 ? static_cast<size_t>(n) / itemSize : 0;
    } catch (...) {
        return 0;
    }
}

// fseek-style callback: 0 on success, -1 on failure. Offsets and targets are kept within the
// int32_t range the stream positions use here.
int StreamSeek(void* dataSource, ogg_int64_t offset, int origin) {
    if (offset < INT32_MIN || offset > INT32_MAX) return -1;
    try {
        auto* stream = static_cast<tStream*>(dataSource);
        int64_t target;
        switch (origin) {
            case SEEK_SET: target = offset; break;
            case SEEK_CUR: target = stream->Position() + offset; break;
            case SEEK_END: target = stream->Size() + offset; break;
            default: return 0;
        }
        if (target < INT32_MIN || target > INT32_MAX) return -1;
        stream->SetPosition(target);
        return 0;
    } catch (...) {
        return -1;
    }
}

// Called by ov_clear; it deletes the tStream, so the data source handed to ov_open_callbacks must
// be one allocated with new.
int StreamClose(void* dataSource) {
    try {
        delete static_cast<tStream*>(dataSource);
        return 0;
    } catch (...) {
        return -1;
    }
}

// ftell-style callback; the position passes through int32_t before widening to long.
long StreamTell(void* dataSource) {
    try {
        return static_cast<long>(static_cast<int32_t>(static_cast<tStream*>(dataSource)->Position()));
    } catch (...) {
        return -1;
    }
}

// Ordered as ov_callbacks expects: read, seek, close, tell.
const ov_callbacks StreamCallbacks = {StreamRead, StreamSeek, StreamClose, StreamTell};

namespace {

// The number of bits needed to hold v: 0 for 0, 3 for 5, 4 for 8.
int ILog(uint32_t v) {
    int bits = 0;
    for (; v != 0; v >>= 1) ++bits;
    return bits;
}

// The values of a lookup table of type 1: the largest r with r^dimensions
// no more than entries.
int64_t Lookup1Values(int64_t entries, int64_t dimensions) {
    // The floating-point root is only a starting guess; the two loops correct it either way. For
    // 81 entries in 4 dimensions, pow may give 2.9999, floor 2, and fits(3) (81 no more than 81)
    // moves it up to 3. fits stops multiplying once the power passes entries.
    if (entries <= 0 || dimensions <= 0) return 0;
    const auto fits = [&](int64_t r) {
        double power = 1;
        for (int64_t d = 0; d < dimensions && power <= double(entries); ++d) power *= double(r);
        return power <= double(entries);
    };
    auto r = static_cast<int64_t>(std::floor(std::pow(double(entries), 1.0 / double(dimensions))));
    while (r > 0 && !fits(r)) --r;
    while (fits(r + 1)) ++r;
    return r;
}

// Walks the codebooks of a Vorbis setup header (packet type 5) as the format
// lays them out, adding up the entries each declares, up to where the header
// ends or stops making sense (the decoder then refuses it anyway). Returns
// whether every codebook was walked, the reader then standing after them.
bool WalkCodebooks(oggpack_buffer& b, long totalBits, int64_t& total) {
    total = 0;
    // The six bytes after the type are skipped unchecked.
    if (oggpack_read(&b, 8) != 5) return false;
    for (int i = 0; i < 6; ++i) oggpack_read(&b, 8);  // "vorbis"
    // The count is stored one less than the number of books, hence the inclusive loop below.
    const long books = oggpack_read(&b, 8);
    if (books < 0) return false;
    for (long book = 0; book <= books; ++book) {
        // Each codebook starts with the sync pattern the Vorbis format fixes; anything else means
        // the walk has lost its place.
        if (oggpack_read(&b, 24) != 0x564342) return false;
        const long dimensions = oggpack_read(&b, 16);
        const long entries = oggpack_read(&b, 24);
        // oggpack_read gives -1 once the bits run out, so a negative field means the header ended.
        if (dimensions < 0 || entries < 0) return false;
        // Entries are added before the book is fully walked, so a failed walk leaves a partial
        // total.
        total += entries;
        const long ordered = oggpack_read(&b, 1);
        if (ordered == 1) {
            // Runs of entries of one code length each, from a first length up to 32.
            oggpack_read(&b, 5);
            long entry = 0;
            for (int length = 0; entry < entries && length <= 32; ++length) {
                // Each run's width is the bits needed for the entries still left: 10 left gives
                // 4-bit runs.
                const long run = oggpack_read(&b, ILog(static_cast<uint32_t>(entries - entry)));
                if (run < 0) return false;
                entry += run;
            }
        } else if (ordered == 0) {
            const long sparse = oggpack_read(&b, 1);
            for (long entry = 0; entry < entries; ++entry) {
                // A sparse book flags each entry as used or not; only used entries carry a 5-bit
                // length.
                const long used = sparse ? oggpack_read(&b, 1) : 1;
                if (used < 0 || (used && oggpack_read(&b, 5) < 0)) return false;
            }
        } else {
            return false;
        }
        const long lookup = oggpack_read(&b, 4);
        if (lookup == 1 || lookup == 2) {
            // Minimum and delta values, 32 bits each, skipped.
            oggpack_read(&b, 32);
            oggpack_read(&b, 32);
            const long valueBits = oggpack_read(&b, 4) + 1;
            oggpack_read(&b, 1);
            // Lookup 1 stores a lattice of Lookup1Values values, lookup 2 one value per entry and
            // dimension: 256 entries in 2 dimensions give 16 and 512.
            const int64_t values = lookup == 1 ? Lookup1Values(entries, dimensions) : int64_t{entries} * dimensions;
            const long left = totalBits - oggpack_bits(&b);
            // Compared by division so values times valueBits cannot overflow; multiplicands
            // running past the packet's end stop the walk.
            if (left < 0 || values > left / valueBits) return false;  // the header is cut short
            oggpack_adv(&b, static_cast<int>(values * valueBits));
        } else if (lookup != 0) {
            return false;
        }
    }
    return true;
}

// After the codebooks: the time-domain placeholders and the floors, walked
// only to reach the residues, whose ranges (end - begin) it returns the
// widest of; -1 when the header stops making sense before them.
int64_t WidestResidueRange(oggpack_buffer& b) {
    // Counts are stored one less than the number, and each time-domain placeholder must be 0.
    const long times = oggpack_read(&b, 6);
    if (times < 0) return -1;
    for (long i = 0; i <= times; ++i)
        if (oggpack_read(&b, 16) != 0) return -1;
    const long floors = oggpack_read(&b, 6);
    if (floors < 0) return -1;
    for (long i = 0; i <= floors; ++i) {
        const long type = oggpack_read(&b, 16);
        if (type == 0) {
            oggpack_read(&b, 8);   // order
            oggpack_read(&b, 16);  // rate
            oggpack_read(&b, 16);  // bark map size
            oggpack_read(&b, 6);   // amplitude bits
            oggpack_read(&b, 8);   // amplitude offset
            const long books = oggpack_read(&b, 4);
            // Type 0 lists books plus one book numbers of 8 bits.
            for (long k = 0; books >= 0 && k <= books; ++k) oggpack_read(&b, 8);
        } else if (type == 1) {
            // Five bits allow at most 31 partitions and four-bit classes at most 15, which fit
            // classOf and dimensions.
            const long partitions = oggpack_read(&b, 5);
            if (partitions < 0) return -1;
            int classOf[32];
            long maxClass = -1;
            for (long k = 0; k < partitions; ++k) {
                classOf[k] = static_cast<int>(oggpack_read(&b, 4));
                if (classOf[k] < 0) return -1;
                maxClass = std::max<long>(maxClass, classOf[k]);
            }
            int dimensions[16] = {};
            for (long c = 0; c <= maxClass; ++c) {
                // Class dimensions run from 1 to 8.
                dimensions[c] = static_cast<int>(oggpack_read(&b, 3)) + 1;
                const long subclasses = oggpack_read(&b, 2);
                if (subclasses < 0) return -1;
                if (subclasses > 0) oggpack_read(&b, 8);  // master book
                // A class with s subclass bits has 2^s subbooks.
                for (long k = 0; k < (1L << subclasses); ++k) oggpack_read(&b, 8);
            }
            oggpack_read(&b, 2);  // multiplier
            const long rangeBits = oggpack_read(&b, 4);
            if (rangeBits < 0) return -1;
            // Each partition carries one X value of rangeBits per dimension of its class.
            for (long k = 0; k < partitions; ++k)
                for (int d = 0; d < dimensions[classOf[k]]; ++d) oggpack_read(&b, static_cast<int>(rangeBits));
        } else {
            return -1;
        }
    }
    const long residues = oggpack_read(&b, 6);
    if (residues < 0) return -1;
    int64_t widest = 0;
    for (long i = 0; i <= residues; ++i) {
        const long type = oggpack_read(&b, 16);
        const long begin = oggpack_read(&b, 24);
        const long end = oggpack_read(&b, 24);
        // Only residue types 0 to 2 exist; a negative field means the bits ran out.
        if (type < 0 || type > 2 || begin < 0 || end < 0) return -1;
        widest = std::max<int64_t>(widest, int64_t{end} - begin);
        oggpack_read(&b, 24);  // partition size
        const long classifications = oggpack_read(&b, 6);
        oggpack_read(&b, 8);  // classbook
        if (classifications < 0) return -1;
        int books = 0;
        for (long c = 0; c <= classifications; ++c) {
            long cascade = oggpack_read(&b, 3);
            // Low three cascade bits, then, when flagged, five high ones; one book number follows
            // per set bit, so cascade 5 adds two.
            if (oggpack_read(&b, 1) == 1) cascade |= oggpack_read(&b, 5) << 3;
            if (cascade < 0) return -1;
            books += __builtin_popcountl(static_cast<unsigned long>(cascade));
        }
        for (int k = 0; k < books; ++k) oggpack_read(&b, 8);
    }
    return widest;
}

// The residue walk runs only when the codebook walk reached the end of the codebooks; otherwise
// WidestResidue keeps its default.
void InspectSetupHeader(ogg_packet& packet, tBitstreamLayout& layout) {
    oggpack_buffer b;
    oggpack_readinit(&b, packet.packet, static_cast<int>(packet.bytes));
    if (WalkCodebooks(b, packet.bytes * 8, layout.CodebookEntries)) layout.WidestResidue = WidestResidueRange(b);
}

}  // namespace

// Inspects one raw setup-header packet; the packet's other fields stay zeroed as the walk reads
// only its bytes and length.
int64_t SetupHeaderWidestResidue(const uint8_t* packet, int32_t size) {
    ogg_packet p{};
    p.packet = const_cast<unsigned char*>(packet);
    p.bytes = size;
    tBitstreamLayout layout;
    InspectSetupHeader(p, layout);
    return layout.WidestResidue;
}

// All data goes to the sync state at once, so pageout's 0 means no more pages rather than a need
// for more bytes.
tBitstreamLayout InspectBitstream(const uint8_t* data, int32_t size) {
    tBitstreamLayout layout;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    ogg_stream_state stream;
    bool streamStarted = false;
    int packets = 0;
    if (size > 0) {
        char* buffer = ogg_sync_buffer(&sync, size);
        if (buffer) {
            std::memcpy(buffer, data, static_cast<size_t>(size));
            ogg_sync_wrote(&sync, size);
        }
    }
    ogg_page page;
    std::set<int> open;  // streams begun and not yet ended
    for (int got; (got = ogg_sync_pageout(&sync, &page)) != 0;) {
        // -1 reports skipped bytes; the loop carries on with the next page.
        if (got < 0) continue;  // bytes skipped to the next page
        if (ogg_page_bos(&page)) {
            ++layout.Streams;
            // A stream that begins while another is still open runs beside
            // it (grouped); one that begins after the last ended follows it
            // (chained).
            if (!open.empty()) layout.Interleaved = true;
            open.insert(ogg_page_serialno(&page));
        }
        // Ending a stream removes it from the open set, so a later beginning counts as chained.
        if (ogg_page_eos(&page)) open.erase(ogg_page_serialno(&page));
        // The stream state follows the first page's serial number; pagein refuses pages of other
        // serials, so only the first stream's packets reach the count.
        if (!streamStarted) {
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            streamStarted = true;
        }
        // The first stream's third packet is its setup header.
        if (packets < 3 && ogg_stream_pagein(&stream, &page) == 0) {
            ogg_packet packet;
            while (packets < 3 && ogg_stream_packetout(&stream, &packet) == 1)
                if (++packets == 3) InspectSetupHeader(packet, layout);
        }
    }
    // Cleared only when initialised, as ogg_stream_init ran only if some page was found.
    if (streamStarted) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return layout;
}

// Reads channels and length straight from the pages, without decoding: channels from the
// identification header on the first page, frames from the granule position of the last complete
// page that has one. Fields stay at their defaults when these are not found.
tPagedLength PagedLength(const uint8_t* data, int32_t size) {
    tPagedLength length;
    constexpr int kPageHeader = 27;  // capture, version, type, granule, serial, sequence, checksum, segments
    // The whole page at p: its header, lacing and body inside the data; its size, or 0.
    const auto pageAt = [&](int64_t p) -> int64_t {
        // A page needs the capture pattern "OggS" and version 0, and its header, lacing and body
        // must lie inside the data.
        if (p < 0 || p + kPageHeader > size || std::memcmp(data + p, "OggS", 4) != 0 || data[p + 4] != 0) return 0;
        const int segments = data[p + 26];
        if (p + kPageHeader + segments > size) return 0;
        int64_t body = 0;
        // The body's size is the sum of the lacing values, each one byte.
        for (int i = 0; i < segments; ++i) body += data[p + kPageHeader + i];
        const int64_t whole = kPageHeader + segments + body;
        return p + whole <= size ? whole : 0;
    };
    // The identification header: packet type 1, "vorbis", a 4-byte version, then the channels.
    if (const int64_t first = pageAt(0); first > 0) {
        // The first packet begins after the 27-byte header and the lacing table, whose length is
        // byte 26.
        const int64_t body = kPageHeader + data[26];
        if (first - body >= 12 && data[body] == 1 && std::memcmp(data + body + 1, "vorbis", 6) == 0)
            length.Channels = data[body + 11];
    }
    // Scans backwards from the last offset a header fits at, so the first whole page found is the
    // last one in the data.
    for (int64_t p = int64_t{size} - kPageHeader; p >= 0; --p) {
        if (data[p] != 'O' || pageAt(p) == 0) continue;
        uint64_t granule = 0;
        // The granule position is eight little-endian bytes from offset 6.
        for (int i = 7; i >= 0; --i) granule = (granule << 8) | data[p + 6 + i];
        // -1: no packet ends on this page.
        if (granule == ~uint64_t{0}) continue;
        // Granule positions above INT64_MAX are clamped to it.
        length.Frames = granule > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(granule);
        break;
    }
    return length;
}

// The pre-pass runs before libvorbisfile sees the data, so multiple streams and oversized
// codebooks are refused with a tBitstreamRefusal before any decoding.
tVorbisStream::tVorbisStream(const uint8_t* bitstream, int32_t size) {
    const tBitstreamLayout layout = InspectBitstream(bitstream, size);
    if (layout.Streams > 1)
        throw tBitstreamRefusal((layout.Interleaved ? "interleaves " : "chains ") + std::to_string(layout.Streams) +
                                " bitstreams; a sample holds one");
    if (layout.CodebookEntries > kMaxCodebookEntries)
        throw tBitstreamRefusal("declares codebooks of " + std::to_string(layout.CodebookEntries) +
                                " entries in " + std::to_string(size) + " bytes; encoders write a few thousand");
    // The bytes are copied into a stream of its own, which the library will own and delete through
    // StreamClose.
    auto input = std::make_unique<tMemoryStream>();
    if (size > 0) input->WriteBuffer(bitstream, size);
    input->SetPosition(0);
    const int opened = ov_open_callbacks(input.get(), &handle_, nullptr, 0, StreamCallbacks);
    // A failed open leaves the data source to us; a successful one hands it
    // to the library, which destroys it through StreamClose in ov_clear.
    if (opened < 0) throw tVorbisError(opened);
    input.release();
    const vorbis_info* info = ov_info(&handle_, 0);
    channels_ = info ? info->channels : 0;
    // Links the pages did not show as such (the library finds them by seeking).
    if (const long links = ov_streams(&handle_); links > 1) {
        ov_clear(&handle_);
        throw tBitstreamRefusal("chains " + std::to_string(links) + " bitstreams; a sample holds one");
    }
}

tVorbisStream::~tVorbisStream() { ov_clear(&handle_); }

// Decodes up to maxValues values, in whole frames, handing each chunk to sink as 16-bit or 8-bit
// offset-binary values; it returns the number of values handed over, which for stereo counts both
// channels.
int64_t tVorbisStream::ReadValues(bool sixteenBit, int64_t maxValues, const tValueSink& sink) {
    // Two bytes per value per channel; a channel count below 1 is treated as 1.
    const int frameBytes = 2 * std::max(channels_, 1);
    int64_t done = 0;
    std::memset(DecodeBuffer, 0, sizeof DecodeBuffer);
    int bitstream = 0;
    for (;;) {
        // A chunk never asks for more whole frames than the limit leaves.
        const int64_t left = maxValues - done;
        // Room is whole frames only: 7 values left in stereo is 14 bytes, cut to 12, or 6 values;
        // the next pass finds room 0 and stops, so a frame is never split.
        const int64_t roomBytes = (left >= kDecodeBufferSize / 2 ? kDecodeBufferSize : left * 2) / frameBytes * frameBytes;
        if (roomBytes <= 0) break;
        int filled = 0;
        while (filled < roomBytes) {
            // Little-endian, 16-bit words, unsigned: the library writes offset-binary values,
            // matching the sample layout.
            const long got = ov_read(&handle_, reinterpret_cast<char*>(DecodeBuffer) + filled,
                                     static_cast<int>(roomBytes) - filled, 0, 2, 0, &bitstream);
            // A negative result, such as OV_HOLE for a damaged page, ends the decode with a
            // tVorbisError.
            if (got < 0) throw tVorbisError(static_cast<int32_t>(got));
            // 0 is the end of the stream; what was read so far is still handed on.
            if (got == 0) break;
            filled += static_cast<int>(got);
        }
        if (filled == 0) break;
        const int values = filled / 2;
        if (sixteenBit) {
            sink(DecodeBuffer, values);
        } else {
            // To the nearest 8-bit value, as players round the library's
            // output: the high byte alone would take half a step off every
            // value.
            uint8_t narrow[kDecodeBufferSize / 2];
            for (int i = 0; i < values; ++i) {
                // The 16-bit value, 0 to 65535; adding 128 before the shift rounds, so 4736 gives
                // 19 rather than its high byte 18, and the min keeps 65535 from wrapping past 255.
                const int wide = DecodeBuffer[2 * i] | DecodeBuffer[2 * i + 1] << 8;
                narrow[i] = static_cast<uint8_t>(std::min((wide + 128) >> 8, 255));
            }
            sink(narrow, values);
        }
        done += values;
    }
    return done;
}

// Appends the decoded values' bytes to out, one or two per value.
int64_t tVorbisStream::ReadValues(tMemoryStream& out, bool sixteenBit, int64_t maxValues) {
    const int bytesPerValue = sixteenBit ? 2 : 1;
    return ReadValues(sixteenBit, maxValues,
                      [&](const uint8_t* values, int count) { out.WriteBuffer(values, count * bytesPerValue); });
}

namespace {

// Offset-binary silence: the middle value, 128 or 32768.
void FillSilence(uint8_t* at, int64_t values, bool sixteenBit) {
    if (values <= 0) return;
    if (!sixteenBit) {
        std::memset(at, 128, static_cast<size_t>(values));
        return;
    }
    for (int64_t i = 0; i < values; ++i) le::PutU16(at + 2 * i, 32768);
}

}  // namespace

// out must hold channels times perChannel values. A stereo stream's left values fill the first
// perChannel and its right values the second; other channel counts are copied as read. The return
// counts values, both channels included.
int64_t DecodeIntoLayout(tVorbisStream& stream, int channels, bool sixteenBit, uint8_t* out, int64_t perChannel) {
    const int64_t bytesPerValue = sixteenBit ? 2 : 1;
    int64_t got = 0;
    stream.ReadValues(sixteenBit, channels * perChannel, [&](const uint8_t* values, int count) {
        if (channels != 2) {
            std::memcpy(out + got * bytesPerValue, values, static_cast<size_t>(count * bytesPerValue));
        } else {
            // Interleaved frames into a left half and a right half; a chunk
            // holds whole frames.
            uint8_t* right = out + perChannel * bytesPerValue;
            // Frames placed so far; whole-frame chunks keep got even.
            const int64_t frame = got / 2;
            for (int k = 0; k + 1 < count; k += 2) {
                const int64_t f = frame + k / 2;
                std::memcpy(out + f * bytesPerValue, values + k * bytesPerValue, static_cast<size_t>(bytesPerValue));
                std::memcpy(right + f * bytesPerValue, values + (k + 1) * bytesPerValue, static_cast<size_t>(bytesPerValue));
            }
        }
        got += count;
    });
    return got;
}

// Pads whatever DecodeIntoLayout left short, got being its returned count; a stereo count gives
// frames padded in each half from got / 2.
void FillLayoutSilence(int channels, bool sixteenBit, uint8_t* out, int64_t perChannel, int64_t got) {
    const int64_t bytesPerValue = sixteenBit ? 2 : 1;
    if (channels != 2) {
        FillSilence(out + got * bytesPerValue, perChannel - got, sixteenBit);
    } else {
        const int64_t frames = got / 2;
        FillSilence(out + frames * bytesPerValue, perChannel - frames, sixteenBit);
        FillSilence(out + (perChannel + frames) * bytesPerValue, perChannel - frames, sixteenBit);
    }
}


// Decodes all of a bitstream, up to maxValues, into one interleaved buffer, refusing as
// tVorbisStream does.
tDecodedAudio DecodeBitstream(const uint8_t* bitstream, int32_t size, bool sixteenBit, int64_t maxValues) {
    tVorbisStream stream(bitstream, size);
    tDecodedAudio decoded;
    decoded.Channels = stream.Channels();
    stream.ReadValues(decoded.Values, sixteenBit, maxValues);
    return decoded;
}
