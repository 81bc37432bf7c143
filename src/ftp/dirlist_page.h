// The FTP directory listing page: one HTML document per listed directory,
// under a bar whose links lead to each folder of its path, with name, size
// and date columns (headed "Name", "Size" and "Date", each with links that
// sort the listing up or down), a "filename" check box per entry and a form
// that posts an "action" and its "argument" back to the same directory,
// with the token of this listing (dirlist_token.h) in its hidden field
// "token".
//
// Contract:
// - The entries stay the caller's; nothing is kept after the call.
// - Every file name is HTML-escaped wherever it appears as text or inside an
//   attribute (check box value, link), and percent-encoded in link targets,
//   so a name holding '<', '"', '&', '?' or '#' can neither add markup nor
//   point the link elsewhere.
// - The bar shows each folder of the path by its name, as the rows show
//   names, while its links keep the path as the request wrote it: a
//   segment is percent-decoded (a '+' stays itself) and written in ASCII,
//   each character outside it as a character reference, so it reads the
//   same in either charset of the page. Bytes that are not UTF-8 show as
//   the windows-1252 characters the page would show for them; control
//   bytes as visible pictures; an escaped '/' or NUL (no name holds one),
//   a windows-1252 hole (0x81, 0x8D, 0x8F, 0x90, 0x9D) and a C1 control
//   stay as their escapes ("%2F"). Nothing a segment decodes to adds
//   markup, a link or a folder to the bar.
// - A name that no link could reach inside the directory ("." or "..", a
//   name holding "/" beyond a directory's final one, or a control byte such
//   as CR) is shown as it is, its control bytes as visible pictures, with
//   neither link nor check box: a link would leave the directory or name
//   another file, and an action on it would act elsewhere.
// - The page is sent to the client with status 200, a Date, and
//   Content-Type "text/html" with the charset its names are written in
//   (header only for HEAD); the access-log record receives status 200, the
//   page size and "text/html". Nothing is sent while the connection has no
//   client.
// - The charset: "UTF-8" when every name, the path and the server's reply
//   are valid UTF-8 (ASCII included), as FTP servers send names today;
//   otherwise "windows-1252", which shows each byte as one character, so
//   a name in any single-byte charset keeps its bytes when a browser posts
//   it back in the form.
// - An action the server refused is shown above the listing with the
//   server's reply, and a listing that did not arrive whole with why
//   ("The listing is incomplete: 426 ..."), both HTML-escaped.
#pragma once

#include <time.h>

#include <string>

struct CONNECTION_T;
struct dir_t;
class Filebuf;

// Sends the listing page of the request's directory; 1 when sent, else 0.
// `refused`, when not empty, is the action the server refused and its reply
// ("delete: 550 Permission denied"; lines separated by "\n"); `cut`, when
// not empty, why the listing is not whole ("426 Transfer aborted").
int show_dirlist(CONNECTION_T* connection, dir_t* entries,
                 const std::string& refused = std::string(),
                 const std::string& cut = std::string());

// The page's content (everything between the style sheet and the closing
// tags) for the directory `path` (the request path without its query);
// `interface_host` names the host of the arrow images; `token` goes into
// the form; `refused` and `cut` as for show_dirlist. Appended to `page`.
void dirlist_page_build(Filebuf* page, const char* path, const char* interface_host,
                        dir_t* entries, const std::string& token,
                        const std::string& refused = std::string(),
                        const std::string& cut = std::string());

// The charset of the page (see the contract).
const char* dirlist_charset(const char* path, const dir_t* entries, const std::string& refused,
                            const std::string& cut = std::string());

// A listing date as "%a, %d %b %Y %T GMT". The weekday is worked out from
// the date itself: a listing gives none.
std::string dirlist_date(const struct tm& date);

// Whether a listed name is one of this directory that a relative link
// reaches (see the contract).
bool dirlist_name_addressable(const char* name);

// A listed name as page text: HTML-escaped, each control byte (below 0x20,
// and DEL) as its visible control picture.
std::string dirlist_name_text(const char* name);

// A segment of the request path as the bar shows it (see the contract).
std::string dirlist_segment_text(const char* segment);

// The bar: the path's folders as links (http/url.h path_links), each shown
// by dirlist_segment_text.
std::string dirlist_path_bar(const char* path);

// A file name as a link target: every byte but ASCII letters, digits,
// "-._~" and '/' becomes '%' and two uppercase hex digits.
std::string dirlist_href(const char* name);
