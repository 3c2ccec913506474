#include "cli/Cli.h"

#include <cstdio>
#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>

#include "container/ModSampleU.h"
#include "container/NumberText.h"
#include "container/SafeFile.h"
#include "container/Savings.h"
#include "encoder/AppDir.h"

namespace {

constexpr const char* kUsage =
    "usage: tarvex-cli info [--json] FILE\n"
    "       tarvex-cli decompress IN -o OUT\n"
    "       tarvex-cli compress [-q QUALITY] IN -o OUT\n";

struct tUsageError {
    std::string message;
};

// Names in module files are single-byte text; show them as Latin-1.
std::string Latin1ToUtf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : Latin1ToUtf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Control characters in names would garble a terminal.
std::string PrintableName(const std::string& name) {
    std::string out = Latin1ToUtf8(name);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

std::unique_ptr<tXMModule> LoadModule(const std::string& path) {
    tFileStream file(path, tFileStream::OpenRead);
    auto module = std::make_unique<tXMModule>();
    module->LoadFromStream(file);
    return module;
}

void SaveModule(tXMModule& module, const std::string& path) {
    SaveFileAtomically(path, [&](tStream& out) { module.SaveToStream(out); });
}

// Splits arguments into options (with their values) and positional ones.
struct tArgs {
    std::vector<std::string> positional;
    std::string output;
    std::string quality;
    bool json = false;
};

tArgs ParseArgs(const std::vector<std::string>& args, bool allowQuality, bool allowOutput, bool allowJson) {
    tArgs parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](const char* option) {
            if (i + 1 >= args.size()) throw tUsageError{std::string("option ") + option + " needs a value"};
            return args[++i];
        };
        if (allowOutput && a == "-o") parsed.output = value("-o");
        else if (allowQuality && a == "-q") parsed.quality = value("-q");
        else if (allowJson && a == "--json") parsed.json = true;
        else if (a.size() > 1 && a[0] == '-') throw tUsageError{"unknown option " + a};
        else parsed.positional.push_back(a);
    }
    return parsed;
}

int Info(const std::vector<std::string>& args, std::ostream& out) {
    const tArgs a = ParseArgs(args, false, false, true);
    if (a.positional.size() != 1) throw tUsageError{"info takes one FILE"};
    const auto module = LoadModule(a.positional[0]);
    if (a.json) {
        out << "{\"title\":" << JsonString(module->ModuleTitle) << ",\"samples\":[";
        for (size_t i = 0; i < module->Samples.size(); ++i) {
            const tModSample& s = *module->Samples[i];
            out << (i ? "," : "") << "{\"index\":" << i << ",\"name\":" << JsonString(s.Name)
                << ",\"bits\":" << (s.SixteenBit ? 16 : 8) << ",\"rate\":" << s.SampleRate
                << ",\"raw_length\":" << s.RawData.GetSize() << ",\"stored_length\":" << s.StoredLength
                << ",\"form\":\"" << (IsStoredAsOgg(*module, s) ? "ogg" : "delta") << "\""
                << ",\"data_offset\":" << s.DataStart << "}";
        }
        out << "]}\n";
        return 0;
    }
    out << "Title: " << PrintableName(module->ModuleTitle) << "\n";
    out << std::left << std::setw(6) << "index" << std::setw(24) << "name" << std::right << std::setw(5) << "bits"
        << std::setw(10) << "rate" << std::setw(12) << "raw" << std::setw(12) << "stored" << std::setw(7) << "form"
        << std::setw(12) << "offset" << "\n";
    for (size_t i = 0; i < module->Samples.size(); ++i) {
        const tModSample& s = *module->Samples[i];
        out << std::left << std::setw(6) << i << std::setw(24) << PrintableName(s.Name) << std::right << std::setw(5)
            << (s.SixteenBit ? 16 : 8) << std::setw(10) << s.SampleRate << std::setw(12) << s.RawData.GetSize()
            << std::setw(12) << s.StoredLength << std::setw(7) << (IsStoredAsOgg(*module, s) ? "ogg" : "delta")
            << std::setw(12) << s.DataStart << "\n";
    }
    return 0;
}

int Decompress(const std::vector<std::string>& args) {
    const tArgs a = ParseArgs(args, false, true, false);
    if (a.positional.size() != 1 || a.output.empty()) throw tUsageError{"decompress takes IN and -o OUT"};
    const auto module = LoadModule(a.positional[0]);
    SaveModule(*module, a.output);
    return 0;
}

float ParseQuality(const std::string& text) {
    if (text.empty()) return 0;
    double q = 0;
    if (!ParseGeneral(text, '.', q) && !ParseGeneral(text, UserDecimalSeparator(), q))
        throw tUsageError{"quality must be a number: " + text};
    return static_cast<float>(q);
}

int Compress(const std::vector<std::string>& args, std::ostream& out) {
    const tArgs a = ParseArgs(args, true, true, false);
    if (a.positional.size() != 1 || a.output.empty()) throw tUsageError{"compress takes IN and -o OUT"};
    const float quality = ParseQuality(a.quality);
    const auto module = LoadModule(a.positional[0]);
    const std::string basePath = EncoderBasePath();
    std::vector<bool> ticks;
    for (const auto& s : module->Samples) {
        s->EncodeOgg(basePath, quality);
        ticks.push_back(CompressedIsSmaller(*s));
    }
    const tTotals totals = UpdateUseOgg(*module, [&](int i) { return bool(ticks[static_cast<size_t>(i)]); });
    for (size_t i = 0; i < module->Samples.size(); ++i) {
        const tModSample& s = *module->Samples[i];
        out << std::left << std::setw(6) << i << std::setw(24) << PrintableName(s.Name) << std::right << std::setw(12)
            << s.RawData.GetSize() << std::setw(12) << s.OggData.GetSize() << "  " << (s.UseOgg ? "ogg" : "delta")
            << "\n";
    }
    out << "Total Raw Sample Data: " << totals.Raw << "\n"
        << "Total With Ogg: " << totals.WithOgg << "\n"
        << "Percent Savings: " << PercentSavings(totals.Raw, totals.WithOgg) << "\n";
    SaveModule(*module, a.output);
    return 0;
}

}  // namespace

int RunCli(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    try {
        if (arguments.empty()) throw tUsageError{"no command given"};
        const std::string& command = arguments[0];
        const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        if (command == "info") return Info(rest, out);
        if (command == "decompress") return Decompress(rest);
        if (command == "compress") return Compress(rest, out);
        if (command == "-h" || command == "--help") {
            out << kUsage;
            return 0;
        }
        throw tUsageError{"unknown command " + command};
    } catch (const tUsageError& e) {
        err << "tarvex-cli: " << e.message << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        err << "tarvex-cli: " << e.what() << "\n";
        return 1;
    }
}
