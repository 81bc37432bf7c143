// The FTP control-connection protocol against a scripted server: reply
// reading (multi-line, plain text, preliminary replies), command building
// that refuses CR, LF and NUL, login paths, the listing actions with their
// replies awaited, passive-mode replies and data-connection address checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "ftp/ftp_list.h"
#include "ftp/proto_ftp.h"
#include "http/header.h"

namespace {

// A server that answers from a script: each command written pops the next
// batch of reply lines; lines given up front form the greeting or leftovers.
class ScriptedControl : public FtpControl {
public:
    // WaitInput reports input only while scripted lines remain, so a reader sees silence (0) once
    // the script is spent. The time-out argument is ignored, so nothing here waits in real time.
    int WaitInput(int64_t) override { return pending.empty() ? 0 : 1; }
    // GetLineWithin hands out one queued line per call, cut to fit max bytes including the
    // terminator. It returns the count of bytes copied, or 0 when nothing is queued.
    int GetLineWithin(char* dst, int max, int64_t) override {
        if (pending.empty())
            return 0;
        std::string line = pending.front();
        pending.pop_front();
        // copied is the smaller of the line length and max. For example, with max 10, a 12-byte
        // line copies 10 bytes and the terminator then overwrites the tenth. That leaves 9
        // readable characters while the return value still says 10, and the rest of the line is
        // dropped.
        int copied = static_cast<int>(line.size()) < max ? static_cast<int>(line.size()) : max;
        memcpy(dst, line.data(), static_cast<size_t>(copied));
        // A line that fills the buffer gets its terminator in its last byte so dst stays a C
        // string. A shorter line gets it right after its bytes. NULs inside a line are copied as
        // data, because memcpy does not stop at them.
        if (copied == max)
            dst[copied - 1] = '\0';
        else
            dst[copied] = '\0';
        return copied;
    }
    // Write records each command exactly as sent, then moves the next scripted batch into pending.
    // Replies therefore appear only after a command is written. With no batches left, it still
    // accepts the bytes, and returning length makes every write look complete.
    int Write(const char* data, int length) override {
        written.emplace_back(data, static_cast<size_t>(length));
        if (!answers.empty()) {
            for (const std::string& line : answers.front())
                pending.push_back(line);
            answers.pop_front();
        }
        return length;
    }

    // pending holds lines ready to read, front first. answers holds one batch per future Write; an
    // empty batch means that command gets no reply. written keeps every command in order, for
    // comparison with the expected commands.
    std::deque<std::string> pending;
    std::deque<std::vector<std::string>> answers;
    std::vector<std::string> written;
};

// Builds an IPv4 address in a zeroed sockaddr_storage, with the port in network byte order so it
// can be compared with what ftp_pasv_target writes.
sockaddr_storage ipv4(const char* address, int port) {
    sockaddr_storage storage = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &in->sin_addr);
    return storage;
}

// The IPv6 counterpart is used to check that an IPv6 peer keeps its family. It also checks that an
// IPv4-mapped form of a peer's address is not accepted as that peer.
sockaddr_storage ipv6(const char* address, int port) {
    sockaddr_storage storage = {};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    return storage;
}

} // namespace

// Each case checks the returned code and the first and last line without their line end. It also
// checks how many lines the first reply consumed, seen by what stays in pending. In the multi-line
// case only "230 " with a space ends the reply. "200 not the end", "230-still text" and " 230
// indented" are text, so 5 of the 6 lines are used.
TEST(FtpReply, RepliesEndWhereTheProtocolSays) {
    const struct {
        const char* why;
        std::vector<std::string> lines;
        size_t used; // lines that make up the first reply
        int code;
        const char* first;
        const char* last;
    } cases[] = {
        {"one line", {"220 ready\r\n", "331 next\r\n"}, 1, 220, "220 ready", "220 ready"},
        {"code alone", {"200\r\n"}, 1, 200, "200", "200"},
        {"multi-line with text lines that look like codes",
         {"230-Welcome\r\n", "200 not the end\r\n", "230-still text\r\n", " 230 indented\r\n",
          "230 Login successful.\r\n", "200 next reply\r\n"},
         5, 230, "230-Welcome", "230 Login successful."},
        {"multi-line ended by the code alone", {"220-a\n", "b\n", "220\n"}, 3, 220, "220-a", "220"},
        {"plain text outside a reply", {"hello there\r\n"}, 1, 0, "hello there", "hello there"},
        {"line without line end", {"227 Entering Passive Mode (1,2,3,4,5,6)"}, 1, 227,
         "227 Entering Passive Mode (1,2,3,4,5,6)", "227 Entering Passive Mode (1,2,3,4,5,6)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedControl control;
        control.pending.assign(c.lines.begin(), c.lines.end());
        ftp_reply_t reply;
        EXPECT_EQ(ftp_reply_read(&control, 5, &reply), c.code);
        // What remains equals the lines not used, so the reader stops exactly at the end of the
        // first reply and leaves the next one unread.
        EXPECT_EQ(control.pending.size(), c.lines.size() - c.used);
        EXPECT_STREQ(reply.first, c.first);
        EXPECT_STREQ(reply.last, c.last);
    }
    // The code is taken only from the start of the line: "550 no" gives 550, while "x550" gives 0.
    EXPECT_EQ(ftp_line_code("550 no"), 550);
    EXPECT_EQ(ftp_line_code("x550"), 0);
    // With nothing pending, WaitInput answers 0 and the reader returns -1.
    ScriptedControl silent;
    ftp_reply_t reply;
    EXPECT_EQ(ftp_reply_read(&silent, 5, &reply), -1);
}

// A NUL a server sends in a reply line is one of its bytes, not its end:
// the line is kept whole (for the log line that says what came), and the
// reply still ends where the protocol says.
TEST(FtpReply, ANulInALineIsKeptWithWhatFollowsIt) {
    using namespace std::string_literals;
    // The cases are std::string literals with the s suffix so their embedded NULs stay part of the
    // strings. A const char* would end at the first NUL.
    const struct {
        const char* why;
        std::vector<std::string> lines;
        int code;
        std::string first;
        std::string last;
    } cases[] = {
        {"a NUL in a reply's text", {"421 busy \0after-nul tail\r\n"s}, 421,
         "421 busy \0after-nul tail"s, "421 busy \0after-nul tail"s},
        {"a line that is no reply, NUL first", {"\0\xff garbage\r\n"s}, 0, "\0\xff garbage"s,
         "\0\xff garbage"s},
        {"a NUL alone", {"\0\r\n"s}, 0, "\0"s, "\0"s},
        {"a multi-line reply with NULs in its lines",
         {"230-a\0b\r\n"s, " in\0side\r\n"s, "230 end\0\r\n"s}, 230, "230-a\0b"s, "230 end\0"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedControl control;
        control.pending.assign(c.lines.begin(), c.lines.end());
        ftp_reply_t reply;
        EXPECT_EQ(ftp_reply_read(&control, 5, &reply), c.code);
        // Each case is a single reply, so every scripted line must be consumed, including the
        // continuation line " in\0side".
        EXPECT_TRUE(control.pending.empty());
        // ftp_reply_first and ftp_reply_last are compared as whole strings, so a NUL mid-line must
        // be kept with everything after it for these to match.
        EXPECT_EQ(ftp_reply_first(reply), c.first);
        EXPECT_EQ(ftp_reply_last(reply), c.last);
    }
}

// Sizes come from a parenthesised "(N bytes)" group, and "Bytes" with a capital is accepted too.
// An earlier group without a size, as in "a (b) (0 bytes)", does not stop the search. 6000000000
// shows sizes past 32 bits survive. No group, a unit other than bytes, or a 22-digit number each
// give -1.
TEST(FtpReply, SizeAnnouncedByAPreliminaryReply) {
    struct Case {
        const char* line;
        int64_t size;
    } cases[] = {
        {"150 Opening BINARY mode data connection for big.bin (200000 bytes).", 200000},
        {"150 Opening data connection for a (b) (0 bytes)", 0},
        {"150 File status okay; about to open data connection (12345 Bytes)", 12345},
        {"150 Opening BINARY mode data connection for x (6000000000 bytes).", 6000000000},
        {"150 Opening BINARY mode data connection.", -1},
        {"150 (bytes)", -1},
        {"150 (12 lines)", -1},
        {"150 (1234567890123456789012 bytes)", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ftp_announced_size(c.line), c.size);
    }
}

// The 3000-character line is cut to FTP_LINE_MAX - 1 characters in reply.first. It is still read
// as a 250 continuation line, so reading goes on to "250 done" and nothing is left pending.
TEST(FtpReply, LongLinesAreCutButKeepTheirCode) {
    ScriptedControl control;
    control.pending.push_back("250-" + std::string(3000, 'x') + "\r\n");
    control.pending.push_back("250 done\r\n");
    ftp_reply_t reply;
    EXPECT_EQ(ftp_reply_read(&control, 5, &reply), 250);
    EXPECT_EQ(strlen(reply.first), static_cast<size_t>(FTP_LINE_MAX - 1));
    EXPECT_TRUE(control.pending.empty());
}

// ftp_code_wait returns the awaited code or the other one when the final reply matches either.
// Preliminary 1xx replies are skipped unless 150 is itself the awaited code. A plain text line
// counts as code 0, so it matches other 0. A different final reply such as 421 gives
// FTP_UNEXPECTED, and no input gives FTP_NO_REPLY.
TEST(FtpReply, CodeWaitSkipsPreliminaryRepliesAndNamesTheUnexpected) {
    const struct {
        const char* why;
        std::vector<std::string> lines;
        int code;
        int other;
        int result;
    } cases[] = {
        {"preliminary then final", {"150 opening\r\n", "226 done\r\n"}, 226, 426, 226},
        {"the other code", {"550 no such file\r\n"}, 250, 550, 550},
        {"preliminary waited for", {"150 opening\r\n", "226 done\r\n"}, 150, 125, 150},
        {"text line accepted as other 0", {"type set\r\n"}, 200, 0, 0},
        {"another final reply is not skipped", {"421 closing\r\n", "250 late\r\n"}, 250, 550,
         FTP_UNEXPECTED},
        {"silence", {}, 200, 0, FTP_NO_REPLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedControl control;
        control.pending.assign(c.lines.begin(), c.lines.end());
        ftp_reply_t reply;
        EXPECT_EQ(ftp_code_wait(&control, 5, c.code, c.other, &reply), c.result);
    }
}

// A null verb sends the argument alone as the whole line, while a null verb with an empty argument
// is refused. CR, LF or NUL anywhere in the verb or the argument refuses the command. The NUL case
// builds its argument with an explicit length so the NUL stays in it.
TEST(FtpCommand, LineBreaksAndNulNeverReachTheServer) {
    const struct {
        const char* verb;
        std::string argument;
        const char* built; // NULL: refused
    } cases[] = {
        {"CWD", "/pub/dir with blanks/", "CWD /pub/dir with blanks/\r\n"},
        {"PASV", "", "PASV\r\n"},
        {nullptr, "SITE CHMOD 644 x", "SITE CHMOD 644 x\r\n"},
        {"RETR", "/a\r\nDELE /b", nullptr},
        {"RETR", "/a\nDELE /b", nullptr},
        {"RETR", "/a\rDELE /b", nullptr},
        {"RETR", std::string("/a\0DELE /b", 10), nullptr},
        {"CWD\r\nDELE", "/x", nullptr},
        {nullptr, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        std::string command = "untouched";
        // A refused build must leave command as "untouched", so a caller never receives a partial
        // line.
        bool built = ftp_command_build(&command, c.verb, c.argument);
        EXPECT_EQ(built, c.built != nullptr);
        EXPECT_EQ(command, c.built != nullptr ? c.built : "untouched");

        ScriptedControl control;
        // ftp_command_send returns 0 after exactly one write, or -2 on refusal with nothing
        // written.
        EXPECT_EQ(ftp_command_send(&control, c.verb, c.argument), c.built != nullptr ? 0 : -2);
        EXPECT_EQ(control.written.size(), c.built != nullptr ? 1u : 0u);
    }
}

TEST(FtpLogin, EveryAnswerOfTheServerLeadsWhereItShould) {
    const struct {
        const char* why;
        std::vector<std::vector<std::string>> answers;
        std::string user;
        int result;
        std::vector<std::string> written;
    } cases[] = {
        {"user and password",
         {{"331 Please specify the password.\r\n"},
          {"230-Welcome\r\n", "230 Login successful.\r\n"},
          {"200 Switching to Binary mode.\r\n"}},
         "alice",
         FTP_LOGIN_OK,
         {"USER alice\r\n", "PASS pw\r\n", "TYPE I\r\n"}},
        {"230 to USER needs no password",
         {{"230 Already in.\r\n"}, {"200 ok\r\n"}},
         "alice",
         FTP_LOGIN_OK,
         {"USER alice\r\n", "TYPE I\r\n"}},
        {"TYPE answered in plain text",
         {{"331 pw\r\n"}, {"230 in\r\n"}, {"binary now\r\n"}},
         "alice",
         FTP_LOGIN_OK,
         {"USER alice\r\n", "PASS pw\r\n", "TYPE I\r\n"}},
        {"user refused", {{"530 Not allowed.\r\n"}}, "alice", FTP_LOGIN_BAD_USER, {"USER alice\r\n"}},
        {"wrong password",
         {{"331 pw\r\n"}, {"530 Login incorrect.\r\n"}},
         "alice",
         FTP_LOGIN_BAD_PASSWORD,
         {"USER alice\r\n", "PASS pw\r\n"}},
        // Only a refusal says the password was wrong.
        {"PASS refused with another 5xx",
         {{"331 pw\r\n"}, {"501 Bad password syntax.\r\n"}},
         "alice",
         FTP_LOGIN_BAD_PASSWORD,
         {"USER alice\r\n", "PASS pw\r\n"}},
        {"no answer to PASS",
         {{"331 pw\r\n"}},
         "alice",
         FTP_LOGIN_PASS_NO_REPLY,
         {"USER alice\r\n", "PASS pw\r\n"}},
        {"server going away after PASS",
         {{"331 pw\r\n"}, {"421 Service not available.\r\n"}},
         "alice",
         FTP_LOGIN_PASS_NO_REPLY,
         {"USER alice\r\n", "PASS pw\r\n"}},
        {"PASS answered in plain text",
         {{"331 pw\r\n"}, {"and so on\r\n"}},
         "alice",
         FTP_LOGIN_PASS_NO_REPLY,
         {"USER alice\r\n", "PASS pw\r\n"}},
        {"dead connection", {}, "alice", FTP_LOGIN_NO_REPLY, {"USER alice\r\n"}},
        {"server going away", {{"421 Too many users.\r\n"}}, "alice", FTP_LOGIN_NO_REPLY,
         {"USER alice\r\n"}},
        {"TYPE refused",
         {{"331 pw\r\n"}, {"230 in\r\n"}, {"504 no\r\n"}},
         "alice",
         FTP_LOGIN_NO_TYPE,
         {"USER alice\r\n", "PASS pw\r\n", "TYPE I\r\n"}},
        {"line break in the user name", {}, "alice\r\nDELE x", FTP_LOGIN_BAD_INPUT, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedControl control;
        control.answers.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(ftp_login(&control, 5, c.user, "pw"), c.result);
        EXPECT_EQ(control.written, c.written);
        EXPECT_TRUE(control.pending.empty()) << "a reply was left behind";
    }
    ScriptedControl control;
    // A NUL inside the password, kept by the explicit length 3, refuses the login before even USER
    // is written.
    EXPECT_EQ(ftp_login(&control, 5, "alice", std::string("p\0w", 3)), FTP_LOGIN_BAD_INPUT);
    EXPECT_TRUE(control.written.empty());

    // A refused TYPE I is told from an unanswered one by the reply.
    for (bool answered : {true, false}) {
        ScriptedControl server;
        server.answers.push_back({"230 in\r\n"});
        if (answered)
            server.answers.push_back({"504-Not\r\n", "504 that type.\r\n"});
        ftp_reply_t reply;
        EXPECT_EQ(ftp_login(&server, 5, "alice", "pw", &reply), FTP_LOGIN_NO_TYPE);
        EXPECT_EQ(reply.complete, answered ? 1 : 0);
        if (answered) {
            EXPECT_STREQ(reply.last, "504 that type.");
        }
    }
}

// mkdir sends MKD with the argument, delete sends DELE and rmdir sends RMD with the filename.
// rename sends RNFR with the filename and, only after 350, RNTO with the argument. raw sends the
// argument as the whole line. The result is 1 on success, 0 on refusal, -2 when a line break
// refuses the command and -1 without a reply. An empty mkdir, rematch and unknown actions send
// nothing and return 1.
TEST(FtpAction, ActionsSendTheirCommandsAndAwaitEveryReply) {
    const struct {
        const char* action;
        std::string argument;
        std::string filename;
        std::vector<std::vector<std::string>> answers;
        int result;
        std::vector<std::string> written;
    } cases[] = {
        {"mkdir", "new dir", "", {{"257 \"/new dir\" created\r\n"}}, 1, {"MKD new dir\r\n"}},
        {"mkdir", "", "", {}, 1, {}},
        {"delete", "", "old.txt", {{"250 Delete operation successful.\r\n"}}, 1,
         {"DELE old.txt\r\n"}},
        {"rmdir", "", "gone", {{"550 Remove directory operation failed.\r\n"}}, 0, {"RMD gone\r\n"}},
        {"rename", "b.txt", "a.txt", {{"350 Ready for RNTO.\r\n"}, {"250 Rename successful.\r\n"}}, 1,
         {"RNFR a.txt\r\n", "RNTO b.txt\r\n"}},
        {"rename", "b.txt", "missing", {{"550 RNFR command failed.\r\n"}}, 0, {"RNFR missing\r\n"}},
        {"raw", "SITE HELP", "", {{"214-The following SITE commands\r\n", " CHMOD\r\n", "214 Help OK.\r\n"}},
         1, {"SITE HELP\r\n"}},
        {"rematch", "\\.txt$", "", {}, 1, {}},
        {"unknown", "x", "y", {}, 1, {}},
        {"delete", "", "a\r\nRMD /", {}, -2, {}},
        {"rename", "b\nDELE c", "a", {}, -2, {}},
        {"raw", "NOOP\r\nDELE x", "", {}, -2, {}},
        {"mkdir", "quiet", "", {{}}, -1, {"MKD quiet\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.argument + " " + c.filename);
        ScriptedControl control;
        control.answers.assign(c.answers.begin(), c.answers.end());
        // The next command's reply must be its own, not the action's.
        control.answers.push_back({"200 NOOP ok.\r\n"});
        ftp_reply_t reply;
        EXPECT_EQ(ftp_action_run(&control, 5, c.action, c.argument, c.filename, &reply), c.result);
        EXPECT_EQ(control.written, c.written);
        ASSERT_EQ(ftp_command_send(&control, "NOOP", ""), 0);
        // The NOOP reply is not checked after the case that ends with -1, the mkdir whose batch is
        // empty.
        if (c.result != -1) {
            EXPECT_EQ(ftp_code_wait(&control, 5, 200, 200, &reply), 200);
        }
    }
}

// The port is p1*256+p2 from six numbers in parentheses: (127,0,0,1,195,80) gives 195*256+80 =
// 50000. Blanks after commas and an empty field are tolerated, so (127,0,0,1,,4,1) still gives
// 1025. A number over 255 even when padded with zeros, a negative number, five or seven numbers,
// no parentheses, letters or a null line each give -1.
TEST(FtpPassive, OnlySixNumbersFrom0To255GiveAPort) {
    const struct {
        const char* line;
        int port;
    } cases[] = {
        {"227 Entering Passive Mode (127,0,0,1,195,80).", 195 * 256 + 80},
        {"227 Entering Passive Mode (10,0,0,1,4,1)", 1025},
        {"227 Entering passive mode (127, 0, 0, 1, 4, 1)", 1025},
        {"227 =(127,0,0,1,,4,1)", 1025},
        {"227 Entering Passive Mode (0,0,0,0,255,255)", 65535},
        {"227 Entering Passive Mode (127,0,0,1,256,1)", -1},
        {"227 Entering Passive Mode (127,0,0,1,4,1000)", -1},
        {"227 Entering Passive Mode (300,0,0,1,4,1)", -1},
        {"227 Entering Passive Mode (127,0,0,1,-4,1)", -1},
        {"227 Entering Passive Mode (127,0,0,1,4)", -1},
        {"227 Entering Passive Mode (127,0,0,1,4,1,9)", -1},
        {"227 Entering Passive Mode 127,0,0,1,4,1", -1},
        {"227 Entering Passive Mode (0004294967297,0,0,1,4,1)", -1},
        {"227 (a,b,c,d,e,f)", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ftp_pasv_port(c.line), c.port) << c.line;
    EXPECT_EQ(ftp_pasv_port(nullptr), -1);
}

// The target takes the host from the control connection's peer and only the port from the reply.
// Ports 0 and 65536 are refused, and an IPv6 peer yields an IPv6 target.
TEST(FtpPassive, DataConnectionsStayWithTheControlPeer) {
    sockaddr_storage peer = ipv4("127.0.0.2", 21);
    sockaddr_storage target;
    ASSERT_TRUE(ftp_pasv_target(&peer, 1025, &target));
    auto* in = reinterpret_cast<sockaddr_in*>(&target);
    EXPECT_EQ(in->sin_addr.s_addr, htonl(0x7f000002)); // not the address the reply named
    EXPECT_EQ(ntohs(in->sin_port), 1025);
    EXPECT_FALSE(ftp_pasv_target(&peer, 0, &target));
    EXPECT_FALSE(ftp_pasv_target(&peer, 65536, &target));
    sockaddr_storage peer6 = ipv6("::1", 21);
    ASSERT_TRUE(ftp_pasv_target(&peer6, 2000, &target));
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&target)->sin6_port), 2000);

    const struct {
        sockaddr_storage data;
        bool allowed;
    } cases[] = {
        {ipv4("127.0.0.2", 20), true},
        {ipv4("127.0.0.2", 40000), true},
        {ipv4("127.0.0.3", 20), false},
        {ipv6("::ffff:127.0.0.2", 20), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ftp_data_peer_allowed(&peer, &c.data), c.allowed);
    sockaddr_storage data6 = ipv6("::1", 9);
    EXPECT_TRUE(ftp_data_peer_allowed(&peer6, &data6));
}

// The last slash stays with the directory: "/pub/file.txt" splits into "/pub/" and "file.txt". A
// trailing slash leaves the file empty, and a path with no slash gets "/" as its directory.
TEST(FtpPaths, FilePathsSplitAtTheLastSlash) {
    const struct {
        const char* path;
        const char* directory;
        const char* file;
    } cases[] = {
        {"/pub/file.txt", "/pub/", "file.txt"},
        {"/file.txt", "/", "file.txt"},
        {"/a/b/", "/a/b/", ""},
        {"file", "/", "file"},
    };
    for (const auto& c : cases) {
        std::string directory, file;
        ftp_path_split(c.path, &directory, &file);
        EXPECT_EQ(directory, c.directory) << c.path;
        EXPECT_EQ(file, c.file) << c.path;
    }
}

// The request's order and field win only together and only when both are known names. "descending"
// without a field, or "sideways" with the known field "name", falls back to the defaults. Some
// default pairs mean no sorting at all: then 0 is returned and order and field stay 0.
TEST(FtpSort, TheRequestsChoiceWinsOnlyWhenWholeAndKnown) {
    const struct {
        const char* order;
        const char* field;
        int default_order;
        int default_field;
        int sorted;
        int sort_order;
        int sort_field;
    } cases[] = {
        {"descending", "size", 0, 1, 1, DIR_SORT_DESCENDING, DIR_SORT_SIZE},
        {"ascending", "date", 1, 0, 1, DIR_SORT_ASCENDING, DIR_SORT_DATE},
        {"descending", "", 0, 1, 1, DIR_SORT_ASCENDING, DIR_SORT_NAME},
        {"sideways", "name", 5, 2, 1, DIR_SORT_DESCENDING, DIR_SORT_SIZE},
        {"", "", 1, 0, 0, 0, 0},
        {"", "", 0, 9, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.order) + "/" + c.field);
        int order = 0, field = 0;
        EXPECT_EQ(ftp_sort_choice(c.order, c.field, c.default_order, c.default_field, &order, &field),
                  c.sorted);
        EXPECT_EQ(order, c.sort_order);
        EXPECT_EQ(field, c.sort_field);
    }
}

// The gateway dates what it answers once: a header without Date gets one of
// the time given (IMF-fixdate, GMT); one that has a Date (a stored copy's)
// keeps it.
TEST(FtpAnswer, DatedOnceWithTheTimeGiven) {
    // The second call, with a later time, must add nothing. Collecting every Date line makes a
    // duplicate show, and the one left must carry the first time.
    HEADER* fresh = header_new();
    ftp_answer_dated(fresh, 784111777); // RFC 9110's own example
    ftp_answer_dated(fresh, 784111999);
    std::vector<std::string> dates;
    for (const HTTP_HEADER& line : fresh->lines)
        if (line.name == "Date")
            dates.push_back(line.value);
    EXPECT_EQ(dates, std::vector<std::string>{"Sun, 06 Nov 1994 08:49:37 GMT"});
    // The header from header_new is released with http_header_free.
    http_header_free(fresh);
}
