/*
 * Exercises the console's path fields, their folder browsers and their checks against a small
 * folder tree on the real disk. SetUp makes that tree and a configuration whose document root is
 * docs, with two aliases into shared. Some tests build the form with field(), post a value and
 * validate it; others serve a browse or set link and read the page, status and redirect. A path
 * chosen by a link is held as a pending form value, while the configuration keeps the old one. The
 * write probe and the arranging of entries are also called directly, without a form.
 */
#include "console/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "console/dico.h"
#include "console/widget_fixture.h"

namespace {

using vorna::console::escape_name;
using vorna_test::widget_test;

// A host page with a real path, a virtual path, a file that must be
// writable and a field without browser.
constexpr const char* host_page =
    "<root><children><obj class='wautoform' name='f' dpath='server/host@0'><children>"
    "<obj class='wrpath' name='path' fname='Document root'/>"
    "<obj class='wrpath' name='folder' file='no'/>"
    "<obj class='wrpath' name='file' directory='no'/>"
    "<obj class='wrpath' name='log' file='write' notempty='no'/>"
    "<obj class='wvpath' name='v'/>"
    "<obj class='wvpath' name='u' url='yes'/>"
    "<obj class='wvpath' name='np' pattern='no'/>"
    "<obj class='wrpath' name='plain' browse='no'/>"
    "</children></obj></children></root>";

class paths : public widget_test {
 protected:
  // The base setup runs first because root_ and path() are used right after it. docs/img has the
  // same name as the alias /img, so the tests can see which of the two wins.
  void SetUp() override {
    widget_test::SetUp();
    mkdir(path("docs").c_str(), 0700);
    mkdir(path("docs/sub").c_str(), 0700);
    mkdir(path("docs/img").c_str(), 0700);
    mkdir(path("shared").c_str(), 0700);
    mkdir(path("shared/icons").c_str(), 0700);
    put("docs/index.html", "x");
    // The underscore also separates the parts of a set link, so this name checks that the two
    // aren't confused.
    put("docs/a_b.c", "x");
    put("docs/@ok", "x");
    put("shared/logo.gif", "x");
    // Both aliases lead to shared. /deep/er has no folder "deep" on the disk behind it, so a
    // "deep" entry in the virtual browser can come from the alias alone.
    configure("<root><server><parameters><root>" + root_ + "</root></parameters><host><path>" + path("docs") +
              "</path><aliases><alias><virtual>/img</virtual><real>" + path("shared") +
              "</real></alias><alias><virtual>/deep/er</virtual><real>" + path("shared") +
              "</real></alias></aliases></host></server></root>");
  }

  // Builds the whole form anew on each call, so take the pointer again after another call instead
  // of keeping an old one. The cast is unchecked: the name must be that of a wrpath or wvpath
  // field. An unknown name gives null, which the callers assert against.
  vorna_wpath* field(const char* name) {
    tree(host_page, request());
    return static_cast<vorna_wpath*>(at(std::string("/f/") + name));
  }

  // The link a browser page offers for choosing the target: "set_", the escaped path, "_" and the
  // console token. The escaping keeps a path with slashes within one part of the URL.
  std::string set_link(const std::string& target) { return "set_" + escape_name(target) + "_" + vorna_console_token(); }
};

TEST_F(paths, browser_paths_of_real_paths) {
  vorna_wpath* real = field("path");
  ASSERT_NE(real, nullptr);
  // "." and ".." are resolved and repeated slashes joined, while a trailing slash stays:
  // "/a/b/../c/" becomes "/a/c/". Its parent is still "/a", so the trailing slash doesn't count as
  // a level. "/" is its own parent, and a bare "a" has the empty parent.
  struct row {
    const char* path;
    const char* browser;
    const char* parent;
  } rows[] = {
      {"/", "/", "/"},           {"/a", "/a", "/"},     {"/a/b/../c/", "/a/c/", "/a"},
      {"//a///b", "/a/b", "/a"}, {"a/./b", "a/b", "a"}, {"a", "a", ""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(real->to_browser_path(r.path), r.browser) << r.path;
    EXPECT_EQ(real->parent_path(r.path), r.parent) << r.path;
  }
  EXPECT_EQ(real->from_browser_path("/etc"), "/etc");
  EXPECT_EQ(real->from_browser_path("docs"), root_ + "/docs") << "relative paths start at the server root";
}

TEST_F(paths, path_values_compare_as_file_names) {
  vorna_wpath* real = field("path");
  ASSERT_NE(real, nullptr);
  real->normalize("/Srv/WWW");
  EXPECT_TRUE(real->value_equals("/srv/www"));
  EXPECT_FALSE(real->value_equals("/srv/www2"));
}

TEST_F(paths, the_real_browser_lists_folders_and_files) {
  serve(host_page, "/f/path/browse_" + escape_name(path("docs")));
  std::string listing = page();
  std::string here = path("docs");
  // A folder's name is a link that opens it, so choosing the folder needs the separate [Select]
  // link. A file can't be opened here, so its name is the set link itself.
  for (const std::string& expected : std::vector<std::string>{
           "<SPAN CLASS=\"wpath_current_path_content\" DIR=\"LTR\">" + here + "</SPAN>",
           "<IMG BORDER=0 SRC=\"/rsrc/pfolder.gif\"> <SPAN DIR=\"LTR\"><A href=\"browse_" + escape_name(root_) + "\">",
           "<A href=\"browse_" + escape_name(here + "/sub") + "\">sub</A>",
           "<A href=\"" + set_link(here + "/sub") + "\">[Select]</A>",
           "<IMG BORDER=0 SRC=\"/rsrc/file.gif\"> <SPAN DIR=\"LTR\"><A href=\"" + set_link(here + "/a_b.c") +
               "\">a_b.c</A>",
           // Names from the disk are never taken for dictionary ids.
           std::string(">@ok</A>"),
           "<DIV CLASS=\"wpath_other_paths\">Other places:</DIV><DIV CLASS=\"wpath_item\"><IMG BORDER=0 "
           "SRC=\"/rsrc/drive.gif\"> <SPAN DIR=\"LTR\"><A href=\"browse_$2f\">/</A>",
       })
    EXPECT_NE(listing.find(expected), std::string::npos) << expected << "\n" << listing;
  // Parent first, then folders by name, then files.
  size_t parent = listing.find("pfolder.gif"), img = listing.find(">img<"), sub = listing.find(">sub<"),
         file = listing.find(">a_b.c<");
  // find gives npos, the largest size_t, for a missing text. A missing parent, img or sub
  // therefore fails one of these comparisons, and a_b.c was already found above.
  EXPECT_LT(parent, img);
  EXPECT_LT(img, sub);
  EXPECT_LT(sub, file);
}

TEST_F(paths, the_real_browser_opens_where_the_argument_leads) {
  struct row {
    std::string argument;
    std::string current;
  } rows[] = {
      {path("docs/index.html"), path("docs")},  // a file: its folder
      {path("nothing/here"), root_},            // missing: the server root
      {"/", "/"},
  };
  for (const row& r : rows) {
    serve(host_page, "/f/path/browse_" + escape_name(r.argument));
    std::string listing = page();
    // The closing tags matter: root_ is the beginning of path("docs"), so without them a page
    // showing docs would also match the row that expects root_.
    EXPECT_NE(listing.find("DIR=\"LTR\">" + r.current + "</SPAN></DIV>"), std::string::npos) << r.argument;
    if (r.current == "/") {
      EXPECT_EQ(listing.find("pfolder.gif"), std::string::npos) << "the parent of / is itself";
    }
  }
}

TEST_F(paths, folder_and_file_only_fields_offer_what_they_take) {
  serve(host_page, "/f/folder/browse_" + escape_name(path("docs")));
  // The field has file='no', so no set link may lead to index.html. The file field below has
  // directory='no' and is the mirror image: set links for files, but no [Select].
  EXPECT_EQ(page().find("<A href=\"" + set_link(path("docs/index.html"))), std::string::npos)
      << "a folder field does not pick files";
  EXPECT_NE(page().find("[Select]"), std::string::npos);
  serve(host_page, "/f/file/browse_" + escape_name(path("docs")));
  EXPECT_NE(page().find("<A href=\"" + set_link(path("docs/index.html"))), std::string::npos);
  EXPECT_EQ(page().find("[Select]"), std::string::npos) << "a file field does not pick folders";
}

TEST_F(paths, the_virtual_browser_shows_aliases_over_the_document_root) {
  serve(host_page, "/f/v/browse_$2f");
  std::string top = page();
  // Alias entries are set in italics, which tells them from real folders. The alias /deep/er
  // appears at the top by its first part, "deep", though no alias has that exact name.
  EXPECT_NE(top.find("<A href=\"browse_$2fimg\"><I>img</I></A>"), std::string::npos) << top;
  EXPECT_EQ(top.find("<A href=\"browse_$2fimg\">img</A>"), std::string::npos) << "the real img folder is hidden";
  EXPECT_NE(top.find("<A href=\"browse_$2fdeep\"><I>deep</I></A>"), std::string::npos);
  EXPECT_NE(top.find("<A href=\"browse_$2fsub\">sub</A>"), std::string::npos);
  EXPECT_NE(top.find("<A href=\"" + set_link("/index.html") + "\">index.html</A>"), std::string::npos);
  // The other place offered here is the root of the host, not that of the disk as in the real
  // browser.
  EXPECT_NE(top.find("drive.gif\"> <SPAN DIR=\"LTR\"><A href=\"browse_$2f\">/ (host root)</A>"), std::string::npos)
      << top;

  serve(host_page, "/f/v/browse_$2fimg");
  std::string alias = page();
  // icons lies in shared on the disk, but the links carry the virtual path /img/icons. The set
  // link for logo.gif is likewise virtual, because that is what the field stores.
  EXPECT_NE(alias.find("<A href=\"browse_$2fimg$2ficons\">icons</A>"), std::string::npos) << alias;
  EXPECT_NE(alias.find(set_link("/img/logo.gif")), std::string::npos);

  serve(host_page, "/f/v/browse_$2fnone");
  // The text includes "/rsrc/folder.gif" with its slash, so the parent entry's pfolder.gif would
  // not count as a folder in the list.
  EXPECT_EQ(page().find("wpath_item\"><IMG BORDER=0 SRC=\"/rsrc/folder.gif"), std::string::npos)
      << "a missing virtual folder lists nothing";
}

TEST_F(paths, set_links_choose_a_path_only_with_the_form_token) {
  std::string chosen = path("docs/a_b.c");
  // The rows are a link without token, one with a wrong token and one with the right token. All
  // three redirect to the form, so the pending value alone shows whether the path was taken.
  struct row {
    std::string link;
    bool changes;
  } rows[] = {
      {"set_" + escape_name(chosen), false},
      {"set_" + escape_name(chosen) + "_12345x", false},
      {set_link(chosen), true},
  };
  for (const row& r : rows) {
    // Pending values outlive a request, so those of the row before are dropped; otherwise an
    // earlier choice could be taken for this row's.
    vorna_console_pending_forget("/");
    serve(host_page, "/f/path/" + r.link);
    EXPECT_EQ(status(), 302u) << r.link;
    EXPECT_EQ(location(), "/f") << r.link;
    std::string pending;
    bool changed = vorna_console_pending_get("/f/path", &pending) && pending == chosen;
    EXPECT_EQ(changed, r.changes) << r.link;
  }
  EXPECT_EQ(conf("root/server/host@0/path"), path("docs")) << "choosing leaves the configuration as it is";
  vorna_wpath* real = field("path");
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->value().value_or(""), chosen) << "the form shows the chosen path";
}

// Browsers decode "%" escapes in a link and cut it at "#" or "?": such
// names travel escaped, and choosing one chooses that very file.
TEST_F(paths, names_with_url_delimiters_are_chosen_as_they_are) {
  // In a link "%" becomes $25, "#" becomes $23 and "?" becomes $3f, so the name travels as
  // a$2541$23b$3fc.
  const std::string name = "a%41#b?c";
  put("docs/" + name, "x");
  // Decoding %41 to "A" and cutting at "?" turns the name above into aA#b. With this file on the
  // disk, such a mistake would lead to a file that exists and not just to an error.
  put("docs/aA#b", "x");
  serve(host_page, "/f/path/browse_" + escape_name(path("docs")));
  std::string listing = page();
  EXPECT_NE(listing.find("$2541$23b$3fc_"), std::string::npos) << listing;
  // The first unescaped "a%41" must lie one character after the ">" that opens the caption. A link
  // before it with the raw name would give an earlier hit and fail the comparison.
  EXPECT_EQ(listing.find("a%41"), listing.find(">" + name + "<") + 1) << "only the caption shows the name as it is";
  vorna_console_pending_forget("/");
  serve(host_page, "/f/path/" + set_link(path("docs/" + name)));
  std::string pending;
  EXPECT_TRUE(vorna_console_pending_get("/f/path", &pending));
  EXPECT_EQ(pending, path("docs/" + name));
}

TEST_F(paths, browse_leads_to_the_folder_of_the_value) {
  // The posted button name is "path.b_browse", with $2e for the dot and $5f for the underscore.
  // The value docs/sub is itself a folder, yet the redirect leads to docs, the folder that holds
  // it, where sub can be seen among its neighbours.
  serve(host_page, "/f", {{"/f/path", path("docs/sub")}, {"/f/path/path$2eb$5fbrowse", "Browse"}});
  EXPECT_EQ(status(), 302u);
  EXPECT_EQ(location(), "/f/path/browse_" + escape_name(path("docs")));
}

TEST_F(paths, a_field_without_browser_keeps_its_set_child) {
  // browse='no' takes away the button and the browse child, but set must still be found.
  vorna_wpath* plain = field("plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->browse_button, nullptr);
  EXPECT_EQ(at("/f/plain/browse"), nullptr);
  EXPECT_NE(at("/f/plain/set"), nullptr);
  vorna_wpath* real = field("path");
  ASSERT_NE(real, nullptr);
  EXPECT_NE(real->browse_button, nullptr);
  EXPECT_NE(at("/f/path/browse"), nullptr);
  EXPECT_EQ(real->textsize, 40u);
}

TEST_F(paths, real_paths_are_checked_against_the_disk) {
  put("plainfile", "x");
  // The error for a missing path depends on what the field takes: either kind, folders or files.
  // The log field has file='write', so a missing file is fine if it can be made: new.log passes,
  // but missing/new.log has no folder and plainfile/new.log has a file in its place. Its
  // notempty='no' also lets the empty value through, which the path field refuses.
  struct row {
    const char* field;
    std::string value;
    const char* error;
  } rows[] = {
      {"path", path("docs"), ""},
      {"path", path("docs/index.html"), ""},
      {"path", path("missing"), "@file_directory_not_found"},
      {"folder", path("missing"), "@directory_not_found"},
      {"file", path("missing"), "@file_not_found"},
      {"file", path("docs"), "@must_be_a_file"},
      {"folder", path("docs/index.html"), "@must_be_a_directory"},
      {"log", path("new.log"), ""},
      {"log", path("docs/index.html"), ""},
      {"log", path("missing/new.log"), "@cant_open_create_file"},
      {"log", path("plainfile/new.log"), "@cant_open_create_file"},
      {"log", "", ""},
      {"path", "", "@empty_parameter"},
  };
  for (const row& r : rows) {
    vorna_wpath* f = field(r.field);
    ASSERT_NE(f, nullptr);
    vorna::ref<vorna_nvlist> posted = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
    // The value is posted under the field's own url_path, the name by which handle_post is
    // expected to find it.
    vorna_nvlist_add(posted.get(), f->url_path().c_str(), r.value.c_str());
    f->handle_post(posted.get());
    bool valid = f->validate();
    EXPECT_EQ(valid, !*r.error) << r.field << " " << r.value;
    EXPECT_EQ(f->error().value_or(""), *r.error ? vorna_dico_translate(r.error, nullptr) : "")
        << r.field << " " << r.value;
  }
  EXPECT_FALSE(exists("new.log")) << "the probe of a missing file goes again";
  EXPECT_EQ(content("docs/index.html"), "x") << "an existing file stays as it is";
}

// The write check of a missing file neither follows links nor removes
// anything it did not make itself.
TEST_F(paths, the_write_probe_follows_no_link_and_removes_only_its_own_file) {
  mkdir(path("logs").c_str(), 0700);
  // The link points to a file that doesn't exist. A plain create through it would make
  // logs/target.log, which is checked below.
  ASSERT_EQ(symlink(path("logs/target.log").c_str(), path("logs/dangling.log").c_str()), 0);
  // A link as the last part of the path is refused, but one further up is allowed:
  // logs/folder/new.log is accepted and lies in docs on the disk. Both folders are therefore
  // searched for leftovers.
  ASSERT_EQ(symlink(path("docs").c_str(), path("logs/folder").c_str()), 0);
  struct row {
    std::string value;
    bool valid;
  } rows[] = {
      {path("logs/dangling.log"), false},
      {path("logs/new.log"), true},
      {path("logs/folder/new.log"), true},
  };
  for (const row& r : rows) {
    EXPECT_EQ(vorna::console::file_can_be_written(r.value), r.valid) << r.value;
  }
  // lstat looks at the link itself; stat would follow it and fail, since the target is missing.
  struct stat link_status {};
  EXPECT_EQ(lstat(path("logs/dangling.log").c_str(), &link_status), 0) << "the link stays";
  EXPECT_FALSE(exists("logs/target.log")) << "nothing made through the link";
  EXPECT_FALSE(exists("logs/new.log"));
  EXPECT_FALSE(exists("docs/new.log"));
  std::vector<std::string> left;
  for (const char* folder : {"logs", "docs"})
    for (const auto& entry : std::filesystem::directory_iterator(path(folder)))
      if (entry.path().filename().string().rfind(".vorna-probe-", 0) == 0) left.push_back(entry.path());
  EXPECT_TRUE(left.empty()) << (left.empty() ? std::string() : left.front());
  // Without write permission no file can be made in the folder. Root isn't bound by the mode bits,
  // so the check is left out for it. The old mode is put back afterwards, as entries can't be
  // removed from a folder without write permission.
  chmod(path("logs").c_str(), 0500);
  if (geteuid() != 0) {
    EXPECT_FALSE(vorna::console::file_can_be_written(path("logs/other.log")));
  }
  chmod(path("logs").c_str(), 0700);
}

TEST_F(paths, virtual_paths_urls_and_patterns) {
  // A pattern need not begin with a slash in v, so *.php passes there, while [abc fails for its
  // open bracket. np has pattern='no' and takes the characters as they are: "/a*[" is then a plain
  // path, and *.php lacks its slash. u also takes values with a scheme, even "a:b".
  struct row {
    const char* field;
    const char* value;
    const char* error;
  } rows[] = {
      {"v", "/docs", ""},
      {"v", "/*.php", ""},
      {"v", "*.php", ""},
      {"v", "/[abc", "@pattern_end_error"},
      {"v", "docs", "@virtual_path_must_begin_with_slash"},
      {"v", "http://x/", "@virtual_path_must_begin_with_slash"},
      {"u", "http://example.com/x", ""},
      {"u", "a:b", ""},
      {"u", "relative", "@bad_url_or_virtual_path"},
      {"np", "/a*[", ""},
      {"np", "*.php", "@virtual_path_must_begin_with_slash"},
  };
  for (const row& r : rows) {
    vorna_wpath* f = field(r.field);
    ASSERT_NE(f, nullptr);
    vorna::ref<vorna_nvlist> posted = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
    vorna_nvlist_add(posted.get(), f->url_path().c_str(), r.value);
    f->handle_post(posted.get());
    EXPECT_EQ(f->validate(), !*r.error) << r.field << " " << r.value;
    EXPECT_EQ(f->error().value_or(""), *r.error ? vorna_dico_translate(r.error, nullptr) : "")
        << r.field << " " << r.value;
  }
}

TEST(path_entries, aliases_win_over_folders_of_the_same_name) {
  // Names are compared without case. The alias img replaces the folder Img although it comes
  // later, and the folder a wins over the file A, so seven entries become five. The parent goes
  // first, then the root, the folders by name and the files.
  std::vector<vorna_path_entry> entries = {
      {"b.txt", "/b.txt", VORNA_PATH_ENTRY_FILE},
      {"Img", "/Img", VORNA_PATH_ENTRY_FOLDER},
      {"img", "/img", VORNA_PATH_ENTRY_FOLDER | VORNA_PATH_ENTRY_ALIAS},
      {"/", "/", VORNA_PATH_ENTRY_FOLDER | VORNA_PATH_ENTRY_ROOT},
      {"a", "/a", VORNA_PATH_ENTRY_FOLDER},
      {"A", "/A", VORNA_PATH_ENTRY_FILE},
      {"..", "/up", VORNA_PATH_ENTRY_FOLDER | VORNA_PATH_ENTRY_PARENT},
  };
  vorna_path_entries_arrange(&entries);
  std::vector<std::string> order;
  for (const vorna_path_entry& e : entries) order.push_back(e.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/up", "/", "/a", "/img", "/b.txt"}));
}

}  // namespace
