#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

// A fresh folder for one test under the system's temporary folder, with
// work/ inside it as the working folder while the test runs: the supervised
// runs write there (the input, filtered.tif, the logs), and the folder
// around it holds what the work must not reach.
struct ScratchFolder {
    std::filesystem::path root;      // empty when it could not be made
    std::filesystem::path previous;  // the working folder before
};

// EnterScratchFolder makes a folder named `prefix` and six random
// characters and enters its work/.
inline ScratchFolder EnterScratchFolder(const char* prefix) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    const ScratchFolder folder{pattern, fs::current_path()};
    fs::create_directory(folder.root / "work");
    fs::current_path(folder.root / "work");
    return folder;
}

// LeaveScratchFolder goes back where the test started and removes the folder.
inline void LeaveScratchFolder(const ScratchFolder& folder) {
    std::filesystem::current_path(folder.previous);
    std::filesystem::remove_all(folder.root);
}
