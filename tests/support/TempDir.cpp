/*
 * Gives tests a folder that cleans up after itself, and small helpers for listing folders and
 * running shell commands. Text put into a command goes through the quoting helper first, and both
 * runners report the exit status in the same form.
 */
#include "tests/support/TempDir.h"

#include "KestruneSupport/FileOps.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>

namespace VelmoraTest {

TempDir::TempDir() {
    std::string templ = (KestruneSupport::privateTemporaryDirectory() / "test-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so templ holds the real path afterwards.
    if (::mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // Permissions are added before increment() steps into a folder, so its contents can be listed.
    // Errors go to ec because a destructor must not throw.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so they can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

int runCommand(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    // Exit 3 gives 3, not the raw wait status; a shell ended by a signal gives -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string captureCommand(const std::string& command, int* status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    // The status is known only after pclose, once the output has been read to its end.
    int rc = ::pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

} // namespace VelmoraTest
