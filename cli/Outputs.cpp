#include "cli/Outputs.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "core/base/SafeFile.h"
#include "core/base/Streams.h"
#include "core/decide/Savings.h"

namespace {

namespace fs = std::filesystem;

// The identity of the file at path, links followed; false when there is none.
bool IdOf(const std::string& path, tFileId& id) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

}  // namespace

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string FolderOf(const std::string& path) {
    // What is left without the file's name ends in its separator, which goes
    // unless it is the root itself.
    std::string folder = fs::path(path).remove_filename().native();
    if (folder.empty()) return ".";
    if (folder.size() > 1) folder.pop_back();
    return folder;
}

std::string OutputBase(const std::string& input, const std::string& outDir) {
    return (outDir.empty() ? FolderOf(input) : outDir) + "/" + fs::path(input).stem().native();
}

std::string ResolvedFolder(const std::string& folder) {
    char resolved[PATH_MAX];
    return ::realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

bool SameFile(const std::string& a, const std::string& b) {
    tFileId x, y;
    return IdOf(a, x) && IdOf(b, y) && x == y;
}

std::string SameFileRefusal(const std::string& input, const std::string& output, bool inPlace,
                            const std::string& instead) {
    if (inPlace || !SameFile(input, output)) return "";
    return CannotCreateFileMessage(output) + ": it is the input " + input + " itself; " + instead +
           ", or --in-place to replace it";
}

tBatchOutput BatchOutputOf(const std::string& input, const std::string& outDir, bool anyOgg, bool writesItselfBack) {
    const std::string base = OutputBase(input, outDir);
    tBatchOutput out;
    out.output = base + SavedExtension(anyOgg);
    out.unchanged = !anyOgg && SameFile(input, out.output) && writesItselfBack;
    struct stat st{};
    if (out.unchanged && ::lstat((base + kOxmExtension).c_str(), &st) == 0) out.earlierOutput = base + kOxmExtension;
    return out;
}

tInputs::tInputs(const tNames& inputNames, bool inPlaceAllowed) : names(inputNames), inPlace(inPlaceAllowed) {
    for (size_t i = 0; i < names.size(); ++i)
        if (tFileId id; IdOf(names[i], id)) byId.emplace_back(id, i);
    const auto byFile = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(byId.begin(), byId.end(), byFile);
    const auto sameFile = [&](const auto& a, const auto& b) { return !byFile(a, b) && !byFile(b, a); };
    byId.erase(std::unique(byId.begin(), byId.end(), sameFile), byId.end());
    byId.shrink_to_fit();
}

std::string tInputs::Refusal(size_t index, const std::string& output) const {
    tFileId id;
    if (!IdOf(output, id)) return "";
    const std::string input = names[index];
    if (SameFile(input, output)) return SameFileRefusal(input, output, inPlace, "give -o OUT or -d OUTDIR");
    const auto at = std::lower_bound(byId.begin(), byId.end(), std::make_pair(id, size_t{0}),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (at == byId.end() || id < at->first) return "";
    return CannotCreateFileMessage(output) + ": it is " + names[at->second] + ", an input of this run";
}

std::map<size_t, std::string> CheckOutputs(const tInputs& inputs, const std::string& output, const std::string& outDir) {
    std::map<size_t, std::string> refused;
    std::map<std::string, std::string> folders;  // folder -> why it cannot take a file ("" when it can)
    const auto folderRefusal = [&](const std::string& folder, const std::string& path) -> std::string {
        const auto at = folders.find(folder);
        if (at != folders.end()) return at->second.empty() ? "" : CannotCreateFileMessage(path) + at->second;
        const std::string message = ErrorOf([&] { CheckFolderTakesFile(folder, path); });
        folders[folder] = message.empty() ? "" : message.substr(CannotCreateFileMessage(path).size());
        return message;
    };
    for (size_t i = 0; i < inputs.names.size(); ++i) {
        // The output: the one given, or the OXM that the file becomes when any
        // sample shrinks (a plain XM is checked when it is known).
        const std::string path = !output.empty() ? output : OutputBase(inputs.names[i], outDir) + kOxmExtension;
        std::string error = folderRefusal(FolderOf(path), path);
        if (error.empty()) error = ErrorOf([&] { ResolveSaveTarget(path); });
        if (error.empty()) error = inputs.Refusal(i, path);
        // Replacing its own input: whether it can go back to its owner.
        if (error.empty()) error = ErrorOf([&] { ResolveSaveTarget(path, inputs.names[i]); });
        if (!error.empty()) refused.emplace(i, std::move(error));
    }
    return refused;
}

std::string CollidingOutputs(const tNames& inputs, const std::string& outDir) {
    std::map<std::string, std::string> resolved;  // folder as given -> as the system resolves it
    // Resolved folder and stem of each output, as a hash and the input
    // (16 bytes a file); only equal hashes are compared as names.
    auto outputOf = [&](size_t i) {
        const std::string input = inputs[i];
        const std::string folder = outDir.empty() ? FolderOf(input) : outDir;
        auto known = resolved.find(folder);
        if (known == resolved.end()) known = resolved.emplace(folder, ResolvedFolder(folder)).first;
        return known->second + "/" + fs::path(input).stem().native();
    };
    std::vector<std::pair<size_t, size_t>> outputs(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) outputs[i] = {std::hash<std::string>{}(outputOf(i)), i};
    std::sort(outputs.begin(), outputs.end());
    for (size_t k = 1; k < outputs.size(); ++k) {
        if (outputs[k].first != outputs[k - 1].first) continue;
        // The same hash: the first input of that output, if it is one.
        for (size_t j = k; j-- > 0 && outputs[j].first == outputs[k].first;) {
            const size_t first = outputs[j].second, input = outputs[k].second;
            if (outputOf(first) != outputOf(input)) continue;
            const std::string name = inputs[input];
            return inputs[first] + " and " + name + " would both be written as " + OutputBase(name, outDir) +
                   ".oxm (or .xm)";
        }
    }
    return "";
}
