// A Python fake of tests/fakes run as a child process for one test: started with the test PKI and a
// state folder of its own, ready once it printed its one JSON ready line, told what to do over JSON
// lines on its standard input, and ended by closing that input.
//
// One thread uses a FakeProcess at a time; Control blocks until the reply line arrives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace vesku::test {

class FakeProcess {
public:
    // Starts `python3 -m <module> --ca-dir <TestPkiDir()> --state <own temp folder> <args...>` and
    // reads the ready line. Check Started(); Error() says why it did not.
    explicit FakeProcess(std::string module, std::vector<std::string> args = {});
    // Closes the fake's input and waits for it; one that does not end within a grace period is killed.
    ~FakeProcess();
    FakeProcess(const FakeProcess&) = delete;
    FakeProcess& operator=(const FakeProcess&) = delete;

    bool Started() const { return started_; }
    const std::string& Error() const { return error_; }
    // "https://127.0.0.1:<port>", without a trailing '/'.
    const std::string& Url() const { return url_; }
    uint16_t Port() const { return port_; }
    // Path of the CA certificate (PEM) the fake's leaf chains to.
    const std::string& CaPem() const { return ca_; }
    const std::filesystem::path& StateDir() const { return state_.path(); }
    const std::string& ReadyLine() const { return readyLine_; }

    // Sends one control line (a JSON object, no line end) and returns its reply line without the
    // line end; empty when the fake has gone.
    std::string Control(const std::string& jsonLine);
    // Ends the fake now; its exit status (-1 when it did not exit normally or was not running).
    int Close();

private:
    bool ReadLine(std::string& line);

    TempDir state_;
    pid_t pid_ = -1;
    int toFake_ = -1;
    int fromFake_ = -1;
    std::string pending_;
    bool started_ = false;
    std::string error_;
    std::string url_;
    uint16_t port_ = 0;
    std::string ca_;
    std::string readyLine_;
};

// The text of a string member "name" of a one-line JSON object (escapes \" and \\ undone), or the
// digits of a number member; empty when the member is missing. Enough for ready lines and replies.
std::string JsonLineMember(const std::string& line, const std::string& name);

}  // namespace vesku::test
