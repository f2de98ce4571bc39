/*
 * Starts a Python server script as a child process and drives it over two pipes, with one JSON
 * line out and one back for each command. The constructor waits for a greeting line that supplies
 * the base address and the certificate path, so both are set once the object exists. Scripting
 * routes and reading requests go through the same private exchange. The destructor resets the
 * server, closes its input and waits for it to exit.
 */
#include "tests/support/TelemetryTestServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "KestruneSupport/FileOps.h"
#include "tests/support/FileTestSupport.h"

extern char** environ;

namespace VelmoraTest {

using KestruneSupport::Json;

std::string TelemetryTestServer::missingTools() {
    std::string missing;
    // Gives "python3, openssl" when both are absent.
    for (const char* tool : {"python3", "openssl"})
        if (runCommand(std::string("command -v ") + tool) != 0)
            missing += std::string(missing.empty() ? "" : ", ") + tool;
    return missing;
}

TelemetryTestServer::TelemetryTestServer() {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child, which would otherwise hold its own
    // input open and never see it end. The copies that dup2 makes on 0 and 1 lose the flag and
    // stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = (sourceDir() / "scripts/telemetry-test-server").string();
    const std::string folder = dir_.path().string();
    std::vector<char*> argv = {const_cast<char*>("python3"),   const_cast<char*>(script.c_str()),
                               const_cast<char*>("--dir"),     const_cast<char*>(folder.c_str()),
                               const_cast<char*>("--control"), nullptr};
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("could not start python3");
    }
    toServer_ = in[1];
    fromServer_ = ::fdopen(out[0], "r");
    char* line = nullptr;
    size_t cap = 0;
    // The parent has closed its copies of the child's ends, so a server that dies before its
    // greeting gives end of file here, not an endless wait.
    if (::getline(&line, &cap, fromServer_) <= 0) {
        std::free(line);
        throw std::runtime_error("the test server did not start (is openssl installed?)");
    }
    const Json hello = Json::parse(line);
    std::free(line);
    base_ = hello.at("base").get<std::string>();
    caFile_ = hello.at("ca").get<std::string>();
}

TelemetryTestServer::~TelemetryTestServer() {
    if (toServer_ >= 0) {
        reset(); // lets held responses go, so the server can end at once
        ::close(toServer_);
    }
    if (fromServer_)
        std::fclose(fromServer_);
    if (pid_ > 0) {
        // dir_ is destroyed after this body, so the server has exited before its folder is
        // removed.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

Json TelemetryTestServer::command(const Json& c) {
    // dump() without an indent stays on one line, as the exchange needs. Calls must not overlap,
    // or one could read the other's answer.
    const std::string text = c.dump() + "\n";
    KestruneSupport::writeAll(toServer_, text.data(), text.size());
    char* line = nullptr;
    size_t cap = 0;
    const ssize_t n = ::getline(&line, &cap, fromServer_);
    // End of file becomes "{}": waitForRequests() then returns false, while requests() throws on
    // the absent key.
    std::string answer = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string("{}");
    std::free(line);
    return Json::parse(answer);
}

void TelemetryTestServer::route(const std::string& method, const std::string& path, const Json& responses) {
    command({{"op", "route"}, {"method", method}, {"path", path}, {"responses", responses}});
}

void TelemetryTestServer::answer(const std::string& method, const std::string& path, int status,
                                 const Json& json, const Json& headers) {
    route(method, path, Json::array({{{"status", status}, {"json", json}, {"headers", headers}}}));
}

std::vector<Json> TelemetryTestServer::requests() {
    return command({{"op", "requests"}}).at("requests").get<std::vector<Json>>();
}

bool TelemetryTestServer::waitForRequests(std::size_t count) {
    return command({{"op", "wait"}, {"count", count}}).value("ok", false);
}

void TelemetryTestServer::release(const std::string& name) {
    command({{"op", "release"}, {"name", name}});
}

void TelemetryTestServer::reset() {
    command({{"op", "reset"}});
}

} // namespace VelmoraTest
