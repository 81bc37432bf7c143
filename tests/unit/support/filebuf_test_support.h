// Filling and reading a Filebuf, files and bytes for the tests that feed
// it, and a cap on the address space for tests that prove a size limit
// holds (an allocation past the cap fails instead of swapping).
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/resource.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/filebuf.h"
#include "core/log.h"
#include "support/tool_test_support.h"

namespace filebuftest {

inline std::string contents(const Filebuf& buffer) {
    return buffer.data == NULL ? std::string() : std::string(buffer.data, buffer.size);
}

inline void fill(Filebuf& buffer, const std::string& bytes) {
    buffer.Resize(0);
    if (!bytes.empty())
        buffer.Add(bytes.data(), (unsigned)bytes.size());
}

inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (auto& c : bytes)
        c = (char)(generator() & 0xff);
    return bytes;
}

// Text that compresses well but not trivially (markup, words and numbers):
// a compressed stream cut in the middle has decoded a good part of it.
inline std::string compressible_text(size_t n) {
    static const char* words[] = {"proxy", "cache", "casino", "<p class=\"x\">", "</p>\n", "filter"};
    std::mt19937 generator(11);
    std::string text;
    while (text.size() < n) {
        text += words[generator() % 6];
        text += std::to_string(generator() % 100000);
        text += ' ';
    }
    text.resize(n);
    return text;
}

// Named bodies that try a coding's edges: nothing, a few bytes, bytes that
// do not compress, text that does, and a long run of one byte.
inline const std::vector<std::pair<std::string, std::string>>& coding_samples() {
    static const std::vector<std::pair<std::string, std::string>> all = {
        {"empty", ""},
        {"abc", "abc"},
        {"random 200 KiB", random_bytes(200 << 10, 5)},
        {"text 3 MiB", compressible_text(3 << 20)},
        {"zeros 5 MiB", std::string(5 << 20, '\0')},
    };
    return all;
}

// Exit status of a shell command (-1 when it did not exit).
inline int run(const std::string& command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

// The process's address space now, in KiB (0 when it cannot be read).
inline unsigned long long address_space_kib() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == NULL)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, status) != NULL)
        if (sscanf(line, "VmSize: %llu kB", &kib) == 1)
            break;
    fclose(status);
    return kib;
}

// Lets the process grow by `headroom_kib` more than it has now, until the
// object is destroyed. `ok` is false when the cap could not be set.
class AddressSpaceCap {
public:
    explicit AddressSpaceCap(unsigned long long headroom_kib) {
        unsigned long long kib = address_space_kib();
        if (kib == 0 || getrlimit(RLIMIT_AS, &saved_) != 0)
            return;
        struct rlimit tight = saved_;
        tight.rlim_cur = (kib + headroom_kib) * 1024;
        ok = setrlimit(RLIMIT_AS, &tight) == 0;
    }
    ~AddressSpaceCap() {
        if (ok)
            setrlimit(RLIMIT_AS, &saved_);
    }
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;
    bool ok = false;

private:
    struct rlimit saved_;
};

// A private directory (kept and named when the test failed) for files.
class FilesTest : public tooltest::TempDirTest {
protected:
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Log lines are echoed on standard output in the foreground; the tests read
// them from there (debug lines included).
class EchoedLogTest : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        daemonize = 0;
        loglevel = 0x0FFFFFFF;
        testing::internal::CaptureStdout();
        capturing = true;
    }
    void TearDown() override {
        if (capturing)
            testing::internal::GetCapturedStdout();
        FilesTest::TearDown();
    }
    std::string log() {
        capturing = false;
        return testing::internal::GetCapturedStdout();
    }
    bool capturing = false;
};

} // namespace filebuftest
