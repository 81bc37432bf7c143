// The FTP listing page's content and the decoding of FTP URL paths: file
// names can neither add markup nor redirect links, and encoded line breaks
// reach the command refusal.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <utility>

#include "core/filebuf.h"
#include "ftp/dirlist_page.h"
#include "ftp/ftp_list.h"
#include "ftp/proto_ftp.h"

namespace {

std::string page_of(dir_t* list, const char* path) {
    Filebuf page;
    dirlist_page_build(&page, path, "kestrivan", list, "12.ab\"<cd");
    return std::string(page.data, page.size);
}

struct tm date_of(int year, int month, int day) {
    struct tm date = {};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    return date;
}

} // namespace

TEST(DirlistPage, NamesAreEscapedInTextAndAttributesAndEncodedInLinks) {
    dir_t* list = dir_list_add(nullptr, 0, 0644, "o", "g", 5, date_of(2020, 1, 2),
                               "a<b>&\"q?#.txt");
    dir_list_add(list, 1, 0755, "o", "g", 4096, date_of(2021, 3, 4), "sub dir");
    std::string page = page_of(list, "/pub/<x>/");
    dir_list_free(list);

    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<x>"), std::string::npos);
    EXPECT_NE(page.find("name=\"filename\" value=\"a&lt;b&gt;&amp;&quot;q?#.txt\""),
              std::string::npos);
    EXPECT_NE(page.find("<a href=\"a%3Cb%3E%26%22q%3F%23.txt\">a&lt;b&gt;&amp;&quot;q?#.txt</a>"),
              std::string::npos);
    // A directory: "DIR" in the size column, its final "/" kept in the link.
    EXPECT_NE(page.find("<a href=\"sub%20dir/\">sub dir/</a></td><td>DIR</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td>5.0 B</td><td>Thu, 02 Jan 2020 00:00:00 GMT</td>"),
              std::string::npos);
    // The form is posted with the listing's token, escaped like any value.
    EXPECT_NE(page.find("<form action=\"/pub/&lt;x&gt;/\" method=\"POST\">\n"
                        "<input type=\"hidden\" name=\"token\" value=\"12.ab&quot;&lt;cd\">"),
              std::string::npos);
    // Each column is headed by its name, then its sort links.
    for (const auto& column : {std::make_pair("Name", "name"), std::make_pair("Size", "size"),
                               std::make_pair("Date", "date")})
        EXPECT_NE(page.find(std::string("<td align=\"center\">") + column.first +
                            " <a href=\"?order=descending&amp;field=" + column.second + "\">"),
                  std::string::npos)
            << column.first;
    EXPECT_NE(page.find("src=\"http://kestrivan/template/uparrow\""), std::string::npos);
    for (const char* action : {"delete", "rename", "mkdir", "rmdir", "rematch", "raw"})
        EXPECT_NE(page.find(std::string("name=\"action\" value=\"") + action + "\""),
                  std::string::npos)
            << action;
    EXPECT_NE(page.find("name=\"argument\""), std::string::npos);
}

TEST(DirlistPage, RowsAlternateAndAnEmptyListingStillHasItsForm) {
    dir_t* list = nullptr;
    for (const char* name : {"a", "b", "c"}) {
        dir_t* added = dir_list_add(list, 0, 0644, "o", "g", 1, date_of(2020, 1, 1), name);
        if (list == nullptr)
            list = added;
    }
    std::string page = page_of(list, "/");
    dir_list_free(list);
    size_t even = page.find("<tr class=\"listeven\">");
    size_t odd = page.find("<tr class=\"listodd\">");
    ASSERT_NE(even, std::string::npos);
    ASSERT_NE(odd, std::string::npos);
    EXPECT_LT(even, odd);
    EXPECT_NE(page.find("<tr class=\"listeven\">", odd), std::string::npos);

    std::string empty = page_of(nullptr, "/");
    EXPECT_EQ(empty.find("listeven"), std::string::npos);
    EXPECT_NE(empty.find("</form>"), std::string::npos);
}

TEST(FtpPathDecode, EncodedBytesAreDecodedAndLineBreaksReachTheRefusal) {
    struct {
        const char* path;
        bool decodes;
        const char* decoded;
        bool sendable;
    } cases[] = {
        {"/pub/a%20b.txt", true, "/pub/a b.txt", true},
        {"/a+b", true, "/a+b", true}, // '+' is no blank in a path
        {"/x%0d%0aDELE%20y", true, "/x\r\nDELE y", false},
        {"/x%0Ay", true, "/x\ny", false},
        {"/x%00y", false, "", false},
        {"/100%", true, "/100%", true}, // broken escapes stay as they are
        {"/%zz%4", true, "/%zz%4", true},
        {"/%C3%A9", true, "/\xc3\xa9", true},
    };
    for (const auto& c : cases) {
        std::string decoded;
        ASSERT_EQ(ftp_path_decode(c.path, &decoded), c.decodes) << c.path;
        if (!c.decodes)
            continue;
        EXPECT_EQ(decoded, c.decoded) << c.path;
        std::string command;
        EXPECT_EQ(ftp_command_build(&command, "CWD", decoded), c.sendable) << c.path;
    }
}

// The charset the page declares is the one its names are written in: UTF-8
// when every name, the path and the server's reply are valid UTF-8, else
// windows-1252 (one character per byte, so a posted name keeps its bytes).
TEST(DirlistPage, CharsetFollowsTheBytesOfNamesPathAndReply) {
    const struct {
        const char* why;
        const char* name;
        const char* path;
        const char* refused;
        const char* charset;
    } cases[] = {
        {"ASCII", "plain.txt", "/pub/", "", "UTF-8"},
        {"UTF-8 name", "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.txt", "/",
         "", "UTF-8"},
        {"Latin-1 name", "gr\xfc\xdf.txt", "/", "", "windows-1252"},
        {"Latin-1 path", "a", "/r\xe9sum\xe9/", "", "windows-1252"},
        {"Latin-1 reply", "a", "/", "delete: 550 \xe9\x63hec", "windows-1252"},
        {"overlong slash", "\xc0\xaf", "/", "", "windows-1252"},
        {"UTF-16 surrogate", "\xed\xa0\x80", "/", "", "windows-1252"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "/", "", "windows-1252"},
        {"cut sequence", "caf\xc3", "/", "", "windows-1252"},
        {"stray continuation byte", "\x80", "/", "", "windows-1252"},
    };
    for (const auto& c : cases) {
        dir_t* list = dir_list_add(nullptr, 0, 0644, "o", "g", 1, date_of(2020, 1, 1), "first");
        dir_list_add(list, 0, 0644, "o", "g", 1, date_of(2020, 1, 1), c.name);
        EXPECT_STREQ(dirlist_charset(c.path, list, c.refused), c.charset) << c.why;
        dir_list_free(list);
    }
    EXPECT_STREQ(dirlist_charset("/", nullptr, ""), "UTF-8");
}

// An action the server refused is shown above the listing with the server's
// reply, escaped; a page without one shows no such row.
TEST(DirlistPage, RefusedActionShowsTheServerReplyEscaped) {
    dir_t* list = dir_list_add(nullptr, 0, 0644, "o", "g", 1, date_of(2020, 1, 1), "kept.txt");
    Filebuf page;
    dirlist_page_build(&page, "/", "kestrivan", list, "t",
                       "delete: 550-<script>x</script> & more\n550 End");
    std::string text(page.data, page.size);
    EXPECT_NE(text.find("The FTP server refused delete: 550-&lt;script&gt;x&lt;/script&gt; "
                        "&amp; more<br>550 End"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("<script>"), std::string::npos);
    // Above the listing's rows.
    EXPECT_LT(text.find("The FTP server refused"), text.find("kept.txt"));
    EXPECT_EQ(page_of(list, "/").find("refused"), std::string::npos);

    // A listing cut short says why, escaped, after the refusal; its words
    // decide the charset as the reply's do.
    Filebuf cut;
    dirlist_page_build(&cut, "/", "kestrivan", list, "t", "", "426 <b>aborted</b> \xe9");
    text.assign(cut.data, cut.size);
    EXPECT_NE(text.find("The listing is incomplete: 426 &lt;b&gt;aborted&lt;/b&gt; \xe9"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("refused"), std::string::npos);
    EXPECT_LT(text.find("incomplete"), text.find("kept.txt"));
    EXPECT_STREQ(dirlist_charset("/", list, "", "426 \xe9"), "windows-1252");
    EXPECT_EQ(page_of(list, "/").find("incomplete"), std::string::npos);
    dir_list_free(list);
}

// Every listed name is shown as it is; only a name of this directory that a
// relative link reaches gets a link and a check box. A link to ".." or
// "../../x" would leave the directory, one to "a" for "a\rb" would name
// another file, and the server would read "dir/sub" as a path.
TEST(DirlistPage, NamesNoLinkCanReachAreShownWithoutLinkOrCheckBox) {
    const struct {
        const char* name;
        int is_dir;
        bool linked;
        const char* shown; // the name's cell, or its link text
    } cases[] = {
        {"plain.txt", 0, true, "plain.txt"},
        {"<b>&\"x'.txt", 0, true, "&lt;b&gt;&amp;&quot;x'.txt"},
        {"...", 0, true, "..."},
        {"..x", 0, true, "..x"},
        {"sub", 1, true, "sub/"},
        {".", 1, false, "./"},
        {"..", 1, false, "../"},
        {"..", 0, false, ".."},
        {"../../x", 0, false, "../../x"},
        {"dir/sub", 0, false, "dir/sub"},
        {"/etc/passwd", 0, false, "/etc/passwd"},
        {"dir//", 1, false, "dir//"},
        {"a\rb.txt", 0, false, "a&#x240D;b.txt"},
        {"<i>\r", 0, false, "&lt;i&gt;&#x240D;"},
        {"esc\x1b[31m", 0, false, "esc&#x241B;[31m"},
        {"tab\tname", 0, false, "tab&#x2409;name"},
        {"del\x7f", 0, false, "del&#x2421;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_t* list = dir_list_add(nullptr, c.is_dir, 0644, "o", "g", 1, date_of(2020, 1, 1),
                                   c.name);
        EXPECT_EQ(dirlist_name_addressable(list->name), c.linked);
        std::string page = page_of(list, "/pub/");
        dir_list_free(list);
        std::string rows = page.substr(page.find("listeven"));
        if (c.linked) {
            EXPECT_NE(rows.find(std::string(">") + c.shown + "</a></td>"), std::string::npos)
                << rows;
            EXPECT_NE(rows.find("name=\"filename\""), std::string::npos);
        } else {
            EXPECT_NE(rows.find(std::string("<td>") + c.shown + "</td>"), std::string::npos)
                << rows;
            EXPECT_EQ(rows.find("<a href"), std::string::npos) << rows;
            EXPECT_EQ(rows.find("name=\"filename\""), std::string::npos) << rows;
        }
        // No control byte reaches the page.
        for (unsigned char byte : rows)
            EXPECT_TRUE(byte >= 0x20 || byte == '\n') << static_cast<int>(byte);
    }
}

// The bar shows each folder by its name, whether the browser asked for it
// percent-encoded (as browsers do) or with the bytes themselves, written in
// ASCII so that it reads the same in either charset of the page; what a
// segment decodes to never becomes markup, a link or a folder of its own.
TEST(DirlistPathBar, SegmentsShowTheNamesTheyEncode) {
    const struct {
        const char* segment;
        const char* shown;
    } cases[] = {
        {"My%20Documents", "My Documents"},
        {"My Documents", "My Documents"},
        {"a+b", "a+b"},                       // no blank in a path
        {"%25", "%"},
        {"%E6%97%A5%E6%9C%AC", "&#x65E5;&#x672C;"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "&#x65E5;&#x672C;"},
        {"%c3%a9t%C3%A9", "&#xE9;t&#xE9;"},
        {"%F0%9F%98%80", "&#x1F600;"},
        // Bytes that are no UTF-8 read as windows-1252, as the page itself
        // reads such names; its holes stay escapes.
        {"caf%E9", "caf&#xE9;"},
        {"%80%81%9F", "&#x20AC;%81&#x178;"},
        {"%E6%97", "&#xE6;&#x2014;"},         // a sequence cut short
        {"%ED%A0%80", "&#xED;&#xA0;&#x20AC;"}, // a surrogate is no UTF-8
        {"%C2%80", "%C2%80"},                 // a C1 control
        // No name holds '/' or NUL: their escapes stay as written.
        {"a%2Fb", "a%2Fb"},
        {"a%2fb", "a%2fb"},
        {"x%00y", "x%00y"},
        // Broken escapes stay as they are.
        {"100%", "100%"},
        {"%zz%4", "%zz%4"},
        // Markup, quotes and references stay text.
        {"%3Cscript%3Ealert(1)%3C%2Fscript%3E", "&lt;script&gt;alert(1)&lt;%2Fscript&gt;"},
        {"<b>", "&lt;b&gt;"},
        {"%22%27%26amp%3B", "&quot;&#39;&amp;amp;"},
        // Control bytes as their pictures.
        {"a%0Db%0A", "a&#x240D;b&#x240A;"},
        {"%1B%7F%09", "&#x241B;&#x2421;&#x2409;"},
    };
    for (const auto& c : cases) {
        std::string shown = dirlist_segment_text(c.segment);
        EXPECT_EQ(shown, c.shown) << c.segment;
        for (unsigned char byte : shown)
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << c.segment << ": " << shown;
    }
}

TEST(DirlistPathBar, LinksKeepThePathAsAskedAndTextShowsTheNames) {
    const struct {
        const char* path;
        const char* bar;
    } cases[] = {
        {"/My%20Documents/",
         "<a href=\"/\">/</a><a href=\"/My%20Documents/\">My Documents/</a>"},
        {"/pub/%E6%97%A5%E6%9C%AC/a%2Fb/",
         "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a>"
         "<a href=\"/pub/%E6%97%A5%E6%9C%AC/\">&#x65E5;&#x672C;/</a>"
         "<a href=\"/pub/%E6%97%A5%E6%9C%AC/a%2Fb/\">a%2Fb/</a>"},
        {"/%22%3E%3Cscript%3E/",
         "<a href=\"/\">/</a><a href=\"/%22%3E%3Cscript%3E/\">&quot;&gt;&lt;script&gt;/</a>"},
        {"/\"x\"&/", "<a href=\"/\">/</a><a href=\"/&quot;x&quot;&amp;/\">&quot;x&quot;&amp;/</a>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dirlist_path_bar(c.path), c.bar) << c.path;

    // The page carries that bar; the title and the form keep the path as
    // the request wrote it, which is an address there.
    std::string page = page_of(nullptr, "/My%20Documents/");
    EXPECT_NE(page.find("<td align=\"center\"><a href=\"/\">/</a><a href=\"/My%20Documents/\">"
                        "My Documents/</a></td>"),
              std::string::npos)
        << page.substr(0, 600);
    EXPECT_NE(page.find("<form action=\"/My%20Documents/\""), std::string::npos);
}
