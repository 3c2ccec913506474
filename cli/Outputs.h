// Where tarvex-cli writes: the names of a batch's outputs, and the checks
// that keep an output from being written over an input or over another
// output of the same run.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// A batch's input names, one after another in one block: ten thousand
// names take their own bytes and an offset each, not a string object and a
// heap block each.
class tNames {
public:
    void Add(const std::string& name) {
        text_ += name;
        ends_.push_back(text_.size());
    }
    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string operator[](size_t i) const {
        const size_t start = i == 0 ? 0 : ends_[i - 1];
        return text_.substr(start, ends_[i] - start);
    }

private:
    std::string text_;
    std::vector<size_t> ends_;
};

// The message of what f raises, "" when it raises nothing: a check that
// raises, as the reason a file is refused.
std::string ErrorOf(const std::function<void()>& f);

// The folder a file lies in, as its name gives it: "." for a bare name, "/"
// for a file at the root ("a/b/c.xm" -> "a/b").
std::string FolderOf(const std::string& path);
// The output of `input` without its extension: in outDir, or beside the
// input when outDir is empty ("in/song.xm" -> "in/song", "out/song").
std::string OutputBase(const std::string& input, const std::string& outDir);
// A folder with its links, "." and ".." resolved; as given when it does not exist.
std::string ResolvedFolder(const std::string& folder);

// True when both names lead to one existing file (links followed).
bool SameFile(const std::string& a, const std::string& b);
// Why output may not be written for input: it is the input itself (after
// links) and --in-place was not given. `instead` names the way out.
std::string SameFileRefusal(const std::string& input, const std::string& output, bool inPlace,
                            const std::string& instead);

// The output a batch's file is written to when no -o names one: BASE.oxm
// when any sample goes out as Ogg, else BASE.xm (BASE from OutputBase).
struct tBatchOutput {
    std::string output;
    // Nothing shrinks and the plain XM would be the input itself, written
    // back byte for byte: nothing is written.
    bool unchanged = false;
    // With unchanged: BASE.oxm when a file of that name is left from an
    // earlier run, else "".
    std::string earlierOutput;
};
tBatchOutput BatchOutputOf(const std::string& input, const std::string& outDir, bool anyOgg, bool writesItselfBack);

// A file as the system knows it, to tell when two names are one file.
struct tFileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator<(const tFileId& o) const { return device != o.device ? device < o.device : inode < o.inode; }
    bool operator==(const tFileId& o) const { return device == o.device && inode == o.inode; }
};

// The inputs of a batch by identity, so that no output is written over one.
struct tInputs {
    const tNames& names;
    bool inPlace = false;  // --in-place: a file may replace its own input
    // The first input of each file, by identity (sorted).
    std::vector<std::pair<tFileId, size_t>> byId;

    tInputs(const tNames& inputNames, bool inPlaceAllowed);
    // Why output may not be written for input `index`, or "" when it may.
    std::string Refusal(size_t index, const std::string& output) const;
};

// What is found before anything is encoded: a folder that cannot take the
// outputs, an output that is an input or a link that may not be followed.
// `output` is -o's (or ""), outDir -d's. Returns the errors by file (only
// files refused have one).
std::map<size_t, std::string> CheckOutputs(const tInputs& inputs, const std::string& output, const std::string& outDir);

// Two inputs of a batch that would be written as one output, or "" when
// there are none: "A and B would both be written as OUT/NAME.oxm (or .xm)".
// Folders are compared as the system resolves them (".", links).
std::string CollidingOutputs(const tNames& inputs, const std::string& outDir);
