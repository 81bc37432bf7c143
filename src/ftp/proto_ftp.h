// The FTP control-connection protocol: reply reading (single and
// multi-line replies), command building, login, the listing page's
// directory actions, the passive-mode reply and the checks that pin data
// connections to the server of the control connection.
//
// The functions work on an FtpControl, the control connection as this
// protocol needs it (a line reader and a writer): FtpSocketControl runs it
// over the proxy's Socket, and tests run it over scripted servers.
// ftp_data_open opens the data connection of one command in passive or
// active mode and hands it out as a new Socket.
//
// What is refused:
// - A command whose verb or argument holds CR, LF or NUL is never sent: such
//   bytes would end the command early and let the rest of the text pass as
//   further commands of the request's choosing (FTP command injection).
// - A passive-mode reply whose six numbers are not all decimal numbers from
//   0 to 255 gives no port. The address it names is never used: the data
//   connection goes to the address of the control connection's peer, so a
//   server cannot send the proxy to a third host.
// - A data connection accepted in active mode from another address than the
//   control connection's peer is refused by ftp_data_peer_allowed.
//
// Every command's reply is read to its end before the next command is sent
// (1xx preliminary replies are skipped), so no reply is left behind to
// answer a later command on a reused connection.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include <string>

class Socket;

// The control connection as the protocol logic uses it.
class FtpControl {
public:
    virtual ~FtpControl() {}
    // Waits up to wait_ms milliseconds for bytes to read: 1 when some wait,
    // 0 when the connection ended, -1 when none came in time or the wait
    // failed. 0 or less: the time is up; only bytes already received count
    // and nothing more is read, so that a server sending without pause is
    // cut at a deadline as one that pauses is.
    virtual int WaitInput(int64_t wait_ms) = 0;
    // Copies the next line, line feed included and NUL-terminated, into dst
    // (at most max bytes; a longer line loses its tail but is consumed
    // whole). The count copied, or 0 / -1 when the whole line did not come
    // within wait_ms milliseconds (however its bytes trickle in or pour) or
    // the connection ended. 0 or less: only a line already received whole.
    virtual int GetLineWithin(char* dst, int max, int64_t wait_ms) = 0;
    // Sends all `length` bytes; -1 on failure.
    virtual int Write(const char* data, int length) = 0;
    // True when received bytes already wait to be read as a line, which a
    // wait on the descriptor would not show.
    virtual bool LineWaiting() { return false; }
};

// The control connection over the proxy's Socket, which stays the
// caller's. Commands are flushed at once: the reply waits for them.
class FtpSocketControl : public FtpControl {
public:
    explicit FtpSocketControl(Socket* socket) : socket_(socket) {}
    int WaitInput(int64_t wait_ms) override;
    int GetLineWithin(char* dst, int max, int64_t wait_ms) override;
    int Write(const char* data, int length) override;
    bool LineWaiting() override;

private:
    Socket* socket_;
};

// Longest reply line kept; a longer line is cut (its code is unharmed).
constexpr int FTP_LINE_MAX = 1024;

// One reply: one line "ddd text", or a multi-line reply from "ddd-text" to
// the line beginning with the same "ddd " (lines between are text).
struct ftp_reply_t {
    int code;                 // the reply's number; 0 for a line without leading digits
    int multiline;            // 1 while inside a multi-line reply
    int complete;             // 1 once the reply has ended
    // 1 when the reading gave up because the time ran out (the reply did
    // not begin, or not come whole, in time), as against the connection
    // ending or failing.
    int timed_out;
    // The first and last line, without CR LF, NUL-terminated; a NUL the
    // server sent stays in them, so their lengths tell where they end
    // (ftp_reply_last and ftp_reply_first give them whole).
    char first[FTP_LINE_MAX];
    char last[FTP_LINE_MAX];
    int first_length;
    int last_length;
};

// The last (first) line of a reply, every byte the server sent in it.
std::string ftp_reply_last(const ftp_reply_t& reply);
std::string ftp_reply_first(const ftp_reply_t& reply);

// The leading number of a reply line (its leading digits, at most 9); 0 for
// a line without leading digits.
int ftp_line_code(const char* line);

// Empties a reply before the first line is fed.
void ftp_reply_start(ftp_reply_t* reply);

// Adds one line (CR LF optional) to the reply; 1 when the reply is complete.
// A line without leading digits outside a multi-line reply is a complete
// reply of code 0, as some servers answer in plain text. The line is its
// `length` bytes (which may hold a NUL), NUL-terminated after them; the
// first form takes it up to its NUL.
int ftp_reply_feed(ftp_reply_t* reply, const char* line, size_t length);
int ftp_reply_feed(ftp_reply_t* reply, const char* line);

// Reads the next complete reply (a preliminary 1xx reply counts) into
// `reply`; its code, or -1 when no further reply could be read (`reply`
// then tells whether the time ran out). The reply
// must begin within `timeout` seconds and come whole, all its lines,
// within `timeout` seconds of its first byte: a server that keeps a reply
// going a line at a time, or pours out lines without end, holds the worker
// no longer than a silent one.
int ftp_reply_read(FtpControl* control, int timeout, ftp_reply_t* reply);

// Reads replies, passing over preliminary 1xx ones, until a final reply:
// its code, or -1 when none came. However many preliminary replies come,
// the final one must begin within `timeout` seconds of the call, and each
// reply must come whole as ftp_reply_read says. A reply that begins later,
// from bytes that came with the ones before, must be whole with them:
// nothing more is read for it. So a server that sends preliminary replies
// without pause is cut where one that sends them a while apart is.
int ftp_final_reply_read(FtpControl* control, int timeout, ftp_reply_t* reply);

// Results of ftp_code_wait besides the codes waited for.
enum {
    FTP_NO_REPLY = -1,   // the connection ended or no reply came in time
    FTP_UNEXPECTED = -2, // another final reply came (it is left in `reply`)
};

// Reads replies, skipping preliminary 1xx ones unless their code is waited
// for, until a final reply: returns `code` or `other` when it is one of
// them, else FTP_UNEXPECTED. `other` 0 accepts a line without number.
// The reply that ends the wait must begin within `timeout` seconds of the
// call, as in ftp_final_reply_read. `reply` may be NULL.
int ftp_code_wait(FtpControl* control, int timeout, int code, int other, ftp_reply_t* reply);

// Builds "<verb> <argument>\r\n" ("<verb>\r\n" for an empty argument, the
// argument alone for a NULL verb, as a raw command). False, with `command`
// untouched, when the verb or the argument holds CR, LF or NUL, or when the
// command would be empty.
bool ftp_command_build(std::string* command, const char* verb, const std::string& argument);

// Builds and sends one command. 0 when sent, -1 when writing failed, -2 when
// the command was refused by ftp_command_build (nothing is sent).
int ftp_command_send(FtpControl* control, const char* verb, const std::string& argument);

// Results of ftp_login. Which command went unanswered tells the step; the
// reply (ftp_login's `reply`) whether the time ran out.
enum {
    FTP_LOGIN_OK = 1,
    FTP_LOGIN_NO_REPLY = 0,        // USER unanswered, or answered neither 230, 331 nor 5xx
    FTP_LOGIN_BAD_USER = -1,       // USER refused (530 or another 5xx)
    FTP_LOGIN_BAD_PASSWORD = -2,   // PASS refused (530 or another 5xx)
    FTP_LOGIN_NO_TYPE = -3,        // TYPE I not answered with 200
    FTP_LOGIN_BAD_INPUT = -4,      // user or password holds CR, LF or NUL
    FTP_LOGIN_PASS_NO_REPLY = -5,  // PASS unanswered, or answered neither 2xx nor 5xx
};

// Logs in and switches to image type: "USER", which may be answered with
// 230 (no password needed) or 331; "PASS" after 331; then "TYPE I", answered
// with 200 or a line without number. Only a refusal (5xx) of PASS says the
// password was wrong: a PASS that got no reply in time, or none at all, did
// not. `reply` (may be NULL) receives the last reply read: complete when
// the server answered the last command sent.
int ftp_login(FtpControl* control, int timeout, const std::string& user,
              const std::string& password, ftp_reply_t* reply = NULL);

// Carries out a listing page's action before the listing:
//   "mkdir"  MKD argument          "raw"    the argument as a command
//   "delete" DELE filename         "rmdir"  RMD filename
//   "rename" RNFR filename, then RNTO argument when RNFR got 350.
// An action whose argument or file name is empty, "rematch" (a filter of the
// listing, not a command) and unknown actions send nothing. Every reply is
// awaited. 1 when the server accepted (or nothing was to be sent), 0 when
// it refused (the refusal in `reply`, which may be NULL), -1 when no reply
// came, -2 when an argument holds CR, LF or NUL (nothing sent).
int ftp_action_run(FtpControl* control, int timeout, const std::string& action,
                   const std::string& argument, const std::string& filename, ftp_reply_t* reply);

// The data port of a passive-mode reply: six numbers "h1,h2,h3,h4,p1,p2"
// after the first "(" (blanks allowed around them, empty fields skipped,
// anything after the sixth ignored), each a decimal number from 0 to 255.
// The port p1 * 256 + p2, or -1 for any other text.
int ftp_pasv_port(const char* line);

// The address a passive data connection goes to: the control connection's
// peer address with the given port. False for a peer that is neither IPv4
// nor IPv6 or a port outside 1-65535.
bool ftp_pasv_target(const struct sockaddr_storage* control_peer, int port,
                     struct sockaddr_storage* target);

// True when an incoming data connection comes from the control connection's
// peer address (same family and address; the port is free).
bool ftp_data_peer_allowed(const struct sockaddr_storage* control_peer,
                           const struct sockaddr_storage* data_peer);

// Opens the data connection for one command ("LIST", "RETR path") and sends
// the command on the control connection whose descriptor is `control_fd`:
// - passive (1): "PASV", a 227 reply, a connection to the control
//   connection's peer at the port the reply names (ftp_pasv_port);
// - active (any other value): a listener on the control connection's local
//   address with a free port, "PORT" with that address and a 200 reply (or
//   a line without number), then, after the command, the server's
//   connection, taken only from the control connection's peer (others are
//   closed) within `timeout` seconds; a final reply meanwhile (425: the
//   server gave the transfer up) ends the wait at once. Preliminary
//   replies meanwhile, however many, neither keep the connection from
//   being taken nor hold the wait past its time-out.
// The command's preliminary reply (150 or 125) is awaited; any other reply
// (550 for a missing file, 425 ...) gives NULL and stays in `reply` (which
// may be NULL). `refused` (may be NULL) tells whether the server answered
// the command itself with a final reply (a server that lists only with
// MLSD refuses LIST so), as opposed to a data connection that could not be
// set up or a server that did not answer. `failed_at` (may be NULL)
// receives the command whose reply ended the opening: "PASV" or "PORT"
// (no reply, or not the one asked for, or a passive address that cannot be
// used), the verb (no preliminary reply, or a final one in its place, or
// in active mode a final reply before the server's connection), or NULL
// when no reply did (nothing could be sent, the data connection could not
// be made, or in active mode the server did not connect in time). What
// came is then in `reply`: a complete reply, or none - `timed_out` telling
// a time-out from the control connection's end. Returns a new Socket
// owned by the caller, or NULL with everything it opened closed. Every
// reply read so far was read whole; the transfer's final reply (226) is
// left for the caller to await once the data is read.
Socket* ftp_data_open(FtpControl* control, int control_fd, int passive, int timeout,
                      const char* verb, const std::string& argument, ftp_reply_t* reply,
                      bool* refused = NULL, const char** failed_at = NULL);

// The size a transfer's preliminary reply announces, as most servers write
// it ("150 Opening BINARY mode data connection for f (1234 bytes)."): the
// digits after a "(" that "bytes)" follows (a blank between allowed), or -1
// when the line announces none.
int64_t ftp_announced_size(const char* line);

// Splits a file path at its last "/": the directory (with its final "/")
// and the file name. A path without "/" is a file of "/".
void ftp_path_split(const std::string& path, std::string* directory, std::string* file);

// The sort of a listing: the request's "order" ("ascending", "descending")
// and "field" ("name", "size", "date") when both are given and known, else
// the section's defaults (order 0 ascending, any other value descending;
// field 0 unsorted, 1 name, 2 size, 3 date). 1 with the order and field to
// sort by, 0 when the listing stays in the server's order.
int ftp_sort_choice(const std::string& order, const std::string& field, int default_order,
                    int default_field, int* sort_order, int* sort_field);

// ---- The exchange -------------------------------------------------------------

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// Serves one request for an "ftp" URL over the control connection that
// protocol_start opened (CONNECTION_T::server): logs in (skipped on a pooled,
// logged-in connection that still answers), changes to the path, and answers
// with the listing page of a directory (after the query's action), a 302 to
// the path with a final "/" for a directory named without it, or the file.
// A POST to a file, or a method the gateway does not carry out, gets 501
// (ftp_method_refuse). Every answer carries a Date (ftp_answer_dated).
// The login is the request's user and password (ftp/gateway_login.h says
// whose), else the FTP section's default user; a login the server refuses
// gets 401 with the page "badauth", and every 401 of the gateway carries
// its challenge (ftp_page_send sends its pages).
// A listing must come whole within the FTP time-out of its first byte
// (ftp/listing_read.h). A file's size and date come from its directory's
// listing, of which only the file's entry is kept and at most 16 MiB read;
// a server that refuses LIST still serves the file, sized as one its
// listing does not show, and so is a file listed as a link (the listing
// gives the link's own size and date), or one whose entry had not come at
// a bound. A directory's listing page holds at most the download buffer's
// worth of listing: at either bound the page says the listing is
// incomplete, at the time bound as soon as it is reached. A client that
// resets or fails while a listing comes is gone: the session is given up
// at once, and the request recorded 503.
// LIST refused for a directory gets 502 with the page "badresponse"
// quoting the server's reply (template variable SERVER_REPLY). Every
// command's final reply is read before the next command is sent, the
// reply to a transfer broken off too; when one does not come in time no
// further command is sent and the connection is not pooled. A reply that
// did not come in time (the greeting, the login's, CWD's, an action's,
// the data connection's setup) is answered as a time-out, 504 with the
// page "noconnect", and logged "no reply to <command> within <n>
// seconds"; so is a file whose data did not begin in time. Only a refusal
// (5xx) of PASS says the password was wrong. A session that answers the
// setup of a file's data connection with a reply no command asked for (a
// server repeating the final reply of the listing) is out of step: the
// file is fetched over a new session, logged in anew. A session
// left in step goes back to the server pool once its last reply is read,
// before the client has the end of its answer (upstream_pool_now), so a
// request that follows at once finds it: a streamed file's last byte (an
// empty file's header) waits for the transfer's final reply.
// The path is URL-decoded before it is sent, so an encoded CR, LF or NUL is
// refused like a literal one. 1 when served (the record written), -1 after
// an error page was sent and recorded; server_keepalive is then 0. A
// connection that carried a raw command is never pooled. A file whose size
// the listing does not show is sized as HTTP bodies without a length are:
// one that outgrows the download buffer goes on unexamined (each check
// that asked for it logs so), one that runs out of the download allowance
// gets the page "downloadlimit" while nothing of it was sent, and its
// answer is framed as one of unknown length (http/answer_body.h). The
// answer's header waits for the file's first byte (or its end): a transfer
// that fails before gets a page in its place. Only the server's "no such
// file" (550, to RETR or to the CWD of the file's directory) is a missing
// file, 404 "nofile"; a server that fails otherwise - a control connection
// it ends (503 "noconnect"), a line that is no reply or another refusal
// (502 "badresponse" quoting it), a refused PASV or PORT (503) - is
// answered as a failed server, with a line saying what came, in the
// server's own bytes (a NUL too), naming the command it answered. A
// transfer that fails after (the
// data connection cut or reset, a 4xx or no final reply, fewer bytes than
// the listing or the preliminary reply announced, more than the listing
// gave) ends the answer visibly cut, and no copy of it is kept.
int protocol_ftp(CONNECTION_T* connection);

// Gives an answer of the gateway, which is the origin of what it answers
// (RFC 9110 6.6.1), a Date of `when` (IMF-fixdate), unless it has one.
void ftp_answer_dated(HEADER* header, time_t when);

// The methods this gateway carries out, compared with case as methods are:
// GET and HEAD of a file or a directory, and POST of a directory's listing
// form (its actions). It has no upload, so a PUT (or DELETE, OPTIONS ...)
// would be mistaken for a download.
bool ftp_method_carried_out(const char* method);

// The answer to a method the gateway does not carry out: 501 with the page
// "unknown" (or the status its template entry names), recorded and logged
// "ftp: [IP:%s] method %s not implemented for %s". Nothing goes to the
// server: the road asks before it opens a connection.
void ftp_method_refuse(CONNECTION_T* connection);

// The path of an FTP URL decoded into `decoded`: '%' and two hex digits
// become that byte, everything else - '+' too - stays. False (nothing
// stored) when a byte decodes to NUL, which no command may carry.
bool ftp_path_decode(const std::string& path, std::string* decoded);

// Reads `length` bytes (-1: until the data connection closes) from the data
// socket into a new buffer, owned by the caller, through the relay layer
// with the data socket in the place of CONNECTION_T::server.
Filebuf* ftp_transfer_filebuf(CONNECTION_T* connection, int side, Socket* data, int length);

// Relays from the data socket to the client in the same way, in the framing
// of the answer (net_transfer_answer); the bytes read.
int ftp_transfer(CONNECTION_T* connection, int side, Socket* data, int length);

// Read callback on the data socket of a download: feeds the cache object,
// counts the bytes and the download allowance. 0 go on, -1 stop.
int protocol_ftp_read_callback(void* connection, unsigned length, char* data);
