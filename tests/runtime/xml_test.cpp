/*
 * Builds XML trees by parsing text and by program code, then checks reading, node editing, path
 * lookup, white space handling and writing. Most comparisons go through shape, which turns a
 * subtree into one short string, so a whole tree can be checked at once. Parsing is a series of
 * calls with data followed by one with a null pointer and length 0, which completes the document.
 * Nodes are reference counted: functions that return a new reference are adopted at once, while
 * pointers taken from a node's fields are borrowed and must not be.
 */
#include "runtime/xml.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"
#include "tests/runtime/scratch_folder.h"

namespace {

using namespace std::string_literals;
using node_ref = vorna::ref<vorna_xml_node>;
using reader_ref = vorna::ref<vorna_xml_reader>;
using string_ref = vorna::ref<vorna_string>;

// Node types are bits that can be combined in a mask; with every bit set a search takes nodes of
// any type.
constexpr uint32_t any_type = 0xFFFFFFFFu;

// Copies the bytes, so the result stays valid after the string changes or goes away. The caller
// keeps its reference, unlike with taken.
std::string text_of(vorna_string* string) { return std::string(vorna_string_view(string)); }

// Takes over a new string reference; "<null>" stands for no string.
std::string taken(vorna_string* string) {
  // Adopting adds no reference, so the one passed in is dropped on return. A borrowed string given
  // to this function would lose a reference that someone else counts on.
  string_ref held = string_ref::adopt(string);
  return held ? text_of(held.get()) : "<null>";
}

// Returns a borrowed pointer into the child array, which must not be adopted;
// vorna_xml_node_child_at is the call that hands out a reference. Callers keep the index below the
// child count.
vorna_xml_node* kid(vorna_xml_node* node, uint32_t index) {
  return static_cast<vorna_xml_node*>(vorna_array_get(node->children, index));
}

// Compact picture of a subtree: elements as name(attributes)[children],
// text "t", CDATA C"t", comments !"t", instructions ?target"data",
// declarations D(version,encoding,standalone).
std::string shape(vorna_xml_node* node) {
  std::string name = text_of(node->name);
  std::string out;
  switch (node->type) {
    case VORNA_XML_ELEMENT: {
      out = name;
      for (uint32_t i = 0; i < vorna_nvlist_count(node->attributes); ++i) {
        out += i ? "," : "(";
        // The name arrives as a new reference and has to go through taken, while the value is
        // merely peeked at and has to go through text_of. Swapping them would leak one and release
        // the other too often.
        out += taken(vorna_nvlist_name_at(node->attributes, i)) + "=" +
               text_of(vorna_nvlist_peek_value_at(node->attributes, i));
      }
      if (vorna_nvlist_count(node->attributes)) out += ")";
      for (uint32_t i = 0; i < vorna_xml_node_child_count(node); ++i) {
        // The first child brings the opening bracket and later ones a comma, so an element with a
        // and b prints as e[a,b] and one without children as a bare e.
        out += i ? "," : "[";
        out += shape(kid(node, i));
      }
      if (vorna_xml_node_child_count(node) > 0) out += "]";
      return out;
    }
    case VORNA_XML_TEXT:
      return "\"" + name + "\"";
    case VORNA_XML_CDATA:
      return "C\"" + name + "\"";
    case VORNA_XML_COMMENT:
      return "!\"" + name + "\"";
    case VORNA_XML_PI:
      return "?" + name + "\"" + text_of(node->value) + "\"";
    case VORNA_XML_DECL:
      // A missing part shows as a hyphen, which keeps it apart from an empty one. The number is
      // the standalone setting: 0 when absent, 1 for no and 2 for yes.
      return "D(" + (node->name ? name : "-") + "," + (node->value ? text_of(node->value) : "-") + "," +
             std::to_string(node->aux) + ")";
    default:
      return "?";
  }
}

// Keeps the reader alive next to the outcome, so that a test can still ask it for the message, the
// position or a partial tree. fed turns false at the first refused piece; closed turns true just
// when the final call succeeds.
struct parse_result {
  reader_ref reader;
  bool fed = true;
  bool closed = false;
  uint32_t error = 0;
};

// Feeds the document in chunks of the given size, then the closing call.
parse_result parse(std::string_view document, size_t chunk = std::string_view::npos, bool close = true) {
  parse_result result;
  result.reader = reader_ref::adopt(vorna_xml_reader_new());
  // With the default chunk the first piece is the whole document, and adding npos then moves the
  // position past any size, which ends the loop. An empty document feeds nothing, and a refused
  // piece stops the feeding.
  for (size_t at = 0; at < document.size() && result.fed; at += chunk) {
    std::string_view piece = document.substr(at, chunk);
    result.fed = vorna_xml_reader_parse(result.reader.get(), piece.data(), piece.size()) == 1;
  }
  // A null pointer with length 0 tells the reader that the document is complete. It is left out
  // after a refused piece, so that the error below is still the one from that piece, and on
  // request, so that a test can make the call itself.
  if (result.fed && close) result.closed = vorna_xml_reader_parse(result.reader.get(), nullptr, 0) == 1;
  // Picked up right after the last reader call, before another call can replace it. It has a
  // meaning just when fed or closed is false.
  result.error = vorna_error_get();
  return result;
}

// The reader hands out a new reference with each call, so the tree stays usable after the reader
// is gone. The ref is empty while there is no document yet.
node_ref document_of(vorna_xml_reader* reader) { return node_ref::adopt(vorna_xml_reader_document(reader)); }

std::string shape_of(std::string_view document, size_t chunk = std::string_view::npos) {
  parse_result result = parse(document, chunk);
  // Returning the parser's message in place of a shape makes a failed comparison show why the
  // document was refused.
  if (!result.closed) return "<failed: "s + vorna_xml_reader_error_message(result.reader.get()) + ">";
  return shape(document_of(result.reader.get()).get());
}

// Trees made by program code.
node_ref make(uint32_t type, const char* name, const char* value = nullptr, uint32_t aux = 0) {
  // For a declaration, name is the version, value the encoding and aux the standalone setting,
  // where 1 is written as no and 2 as yes.
  return node_ref::adopt(vorna_xml_node_new(name, value, type, aux, 0, 0));
}

node_ref element(const char* name, std::initializer_list<std::pair<const char*, const char*>> attributes = {},
                 std::initializer_list<node_ref> children = {}) {
  node_ref node = make(VORNA_XML_ELEMENT, name);
  for (const auto& [key, value] : attributes) vorna_xml_node_add_attribute(node.get(), key, value);
  // The parent takes a reference of its own, so children built inline in the argument list live on
  // after their temporary refs are gone. A child that already has a parent would be moved here and
  // not copied.
  for (const node_ref& child : children) vorna_xml_node_append_child(node.get(), child.get());
  return node;
}

node_ref with_children(node_ref node, std::initializer_list<node_ref> children) {
  // Changes the very node that was passed in and returns it, so that element and its children can
  // be written as one expression.
  for (const node_ref& child : children) vorna_xml_node_append_child(node.get(), child.get());
  return node;
}

// Bytes given explicitly, so that NUL and control bytes survive.
node_ref make_bytes(uint32_t type, std::string_view bytes) {
  // Text, CDATA and comment nodes keep their characters in the name, which is where appended text
  // lands. The node starts without one, because make takes a C string that would end at the first
  // NUL, while appending goes by length.
  node_ref node = make(type, nullptr);
  vorna_xml_node_append_text(node.get(), bytes.data(), bytes.size());
  return node;
}

std::string serialized(vorna_xml_node* node, uint32_t depth = 0) {
  string_ref out = string_ref::adopt(vorna_string_new(nullptr));
  // A lambda without captures can serve as the writer's plain function pointer, so the output
  // string has to travel in the context field. Its result goes back to the serializer, which gives
  // up on 0; a failed append therefore shows up in the check below.
  vorna_xml_writer writer{[](vorna_xml_node*, uint32_t, vorna_xml_writer* w, const char* bytes, uint32_t length) {
                            return vorna_string_append_bytes(static_cast<vorna_string*>(w->context), bytes, length);
                          },
                          out.get()};
  EXPECT_EQ(vorna_xml_node_serialize(node, depth, &writer), 1);
  return text_of(out.get());
}

// Writes the nodes at depth 0 one after the other into a new file.
bool write_file(const std::string& path, std::initializer_list<vorna_xml_node*> nodes) {
  vorna::ref<vorna_file> file =
      vorna::ref<vorna_file>::adopt(vorna_file_open(path.c_str(), VORNA_FILE_CREATE_TRUNCATE, 0));
  if (!file) return false;
  bool ok = true;
  // The write stands before ok in the condition, so the remaining nodes are still written after a
  // failure, while one failure is enough to make the result false.
  for (vorna_xml_node* node : nodes) ok = vorna_xml_node_write(node, 0, file.get()) == 1 && ok;
  return ok;
}

// ---------------------------------------------------------------------------
// Reading

TEST(xml_reader, builds_the_tree_below_a_root_pseudo_element) {
  struct reading {
    const char* name;
    std::string document;
    std::string expected;
  };
  // Text on both sides of a comment stays two nodes, while character references are joined with
  // the text around them into one. A reference to an entity declared in the document yields
  // nothing, so a&e;b reads as ab. Input in another encoding arrives as UTF-8, yet the declaration
  // keeps the encoding it named. The UTF-16 row needs the s suffix, since it contains NUL bytes
  // that would end a C string.
  const std::vector<reading> cases = {
      {"nested text", "<root><a>x</a></root>", R"(ROOT[root[a["x"]]])"},
      {"comment splits text", "<root><a>x<!--c-->y</a></root>", R"(ROOT[root[a["x",!"c","y"]]])"},
      {"standalone yes", R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><r/>)", "ROOT[D(1.0,UTF-8,2),r]"},
      {"standalone no", "<?xml version='1.0' standalone='no'?><r/>", "ROOT[D(1.0,-,1),r]"},
      {"no standalone", "<?xml version='1.0'?><r/>", "ROOT[D(1.0,-,0),r]"},
      {"cdata keeps markup", "<r>a<![CDATA[<b>&amp;]]>c</r>", R"(ROOT[r["a",C"<b>&amp;","c"]])"},
      {"empty cdata", "<r><![CDATA[]]></r>", R"(ROOT[r[C""]])"},
      {"references merge into one text", "<r a=\"1 &amp; 2\" b='x'>&lt;&#65;&#x42;&gt;</r>",
       R"(ROOT[r(a=1 & 2,b=x)["<AB>"]])"},
      {"top-level instruction and comment", "<?pi data here?><r/><!--after-->",
       R"(ROOT[?pi"data here",r,!"after"])"},
      {"declared entity is not expanded", "<!DOCTYPE r [<!ENTITY e \"expanded\">]><r>a&e;b</r>",
       R"(ROOT[r["ab"]])"},
      {"white space kept", "<r>\n  <a/>\n</r>", "ROOT[r[\"\n  \",a,\"\n\"]]"},
      {"utf-8 kept", "<r t=\"\xc3\xa9\">\xe2\x82\xac</r>", "ROOT[r(t=\xc3\xa9)[\"\xe2\x82\xac\"]]"},
      {"latin-1 input becomes utf-8", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xe9</r>",
       "ROOT[D(1.0,ISO-8859-1,0),r[\"\xc3\xa9\"]]"},
      {"utf-16 input", "\xff\xfe<\0r\0>\0\xe9\0<\0/\0r\0>\0"s, "ROOT[r[\"\xc3\xa9\"]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape_of(c.document), c.expected) << c.name;
    // Fed one byte at a time, tags, references and multi-byte characters are cut at every place
    // they can be. The tree must come out the same, with text that arrives in many pieces joined
    // into one node.
    EXPECT_EQ(shape_of(c.document, 1), c.expected) << c.name << " (byte by byte)";
  }
}

TEST(xml_reader, nodes_carry_their_source_position) {
  // Lines count from 1 and columns from 0. The children of r are numbered with the white space
  // texts among them, so r/1 is the element a. It starts in column 2 and is 10 characters long,
  // which puts the comment in column 12; the 7 characters of the instruction put the CDATA in
  // column 9. Text, as in r/0, has no position and reads 0, 0.
  parse_result result = parse("<r>\n  <a x=\"1\"/><!--c-->\n  <?p d?><![CDATA[z]]>\n</r>");
  ASSERT_TRUE(result.closed);
  node_ref root = document_of(result.reader.get());
  struct position {
    const char* path;
    int64_t line, column;
  };
  for (const position& p : std::vector<position>{{"r", 1, 0}, {"r/1", 2, 2}, {"r/2", 2, 12}, {"r/4", 3, 2},
                                                  {"r/5", 3, 9}, {"r/0", 0, 0}}) {
    node_ref node = node_ref::adopt(vorna_xml_node_lookup(root.get(), p.path, '/', nullptr, nullptr));
    ASSERT_TRUE(node) << p.path;
    EXPECT_EQ(vorna_xml_node_line(node.get()), p.line) << p.path;
    EXPECT_EQ(vorna_xml_node_column(node.get()), p.column) << p.path;
  }
}

TEST(xml_reader, parse_errors_keep_the_first_position_and_message) {
  struct broken {
    std::string document;
    int64_t line, column;
    const char* message;
  };
  // For a mismatched tag the column is that of the name in the end tag: in <r><a></r> the r of
  // </r> is in column 8. The other rows point at the start of the reference, attribute or
  // character that was refused. The last one shows that the line is counted over blank lines and
  // that the column starts again on each.
  const std::vector<broken> cases = {
      {"<r><a></r>", 1, 8, "mismatched tag"},
      {"<r>\n &nope;</r>", 2, 1, "undefined entity"},
      {"<r/>\n<x/>", 2, 0, "junk after document element"},
      {"<r>\x01</r>", 1, 3, "not well-formed (invalid token)"},
      {"<r a='1' a='2'/>", 1, 9, "duplicate attribute"},
      {"<r><a>x</a>\n\n  <b></r>", 3, 7, "mismatched tag"},
  };
  for (const auto& c : cases) {
    parse_result result = parse(c.document);
    EXPECT_FALSE(result.fed) << c.document;
    EXPECT_EQ(result.error, uint32_t(VORNA_ERROR_PARSE)) << c.document;
    vorna_xml_reader* reader = result.reader.get();
    EXPECT_EQ(vorna_xml_reader_error_line(reader), c.line) << c.document;
    EXPECT_EQ(vorna_xml_reader_error_column(reader), c.column) << c.document;
    EXPECT_STREQ(vorna_xml_reader_error_message(reader), c.message) << c.document;
    // The parser stays failed; the first position is the one reported.
    vorna_error_set(0);
    EXPECT_EQ(vorna_xml_reader_parse(reader, "<ok/>", 5), 0) << c.document;
    EXPECT_EQ(vorna_error_get(), uint32_t(VORNA_ERROR_PARSE));
    EXPECT_EQ(vorna_xml_reader_parse(reader, nullptr, 0), 0) << c.document;
    EXPECT_EQ(vorna_xml_reader_error_line(reader), c.line) << c.document;
    EXPECT_STREQ(vorna_xml_reader_error_message(reader), c.message) << c.document;
  }
}

TEST(xml_reader, cut_document_fails_when_closed_and_keeps_what_was_read) {
  for (size_t chunk : {size_t(1), std::string_view::npos}) {
    // The closing call is held back, because what is fed is a good beginning of a document; the
    // fault can first be seen when the end is announced.
    parse_result result = parse("<root><inner>", chunk, false);
    ASSERT_TRUE(result.fed);
    vorna_xml_reader* reader = result.reader.get();
    EXPECT_EQ(vorna_xml_reader_parse(reader, nullptr, 0), 0);
    EXPECT_EQ(vorna_error_get(), uint32_t(VORNA_ERROR_PARSE));
    EXPECT_STREQ(vorna_xml_reader_error_message(reader), "no element found");
    // Elements still open at the cut are already linked into the tree, so the part that was read
    // can be looked at.
    EXPECT_EQ(shape(document_of(reader).get()), "ROOT[root[inner]]");
  }
  // Nothing fed at all is no document either.
  parse_result empty = parse("");
  EXPECT_FALSE(empty.closed);
  EXPECT_EQ(empty.error, uint32_t(VORNA_ERROR_PARSE));
  // A finished document takes no more data.
  parse_result done = parse("<r/>");
  ASSERT_TRUE(done.closed);
  EXPECT_EQ(vorna_xml_reader_parse(done.reader.get(), "<s/>", 4), 0);
  EXPECT_EQ(vorna_xml_reader_parse(done.reader.get(), nullptr, 0), 0);
}

// Files go to a fresh folder per test.
class xml_files : public vorna_test::scratch_folder_test {};

TEST_F(xml_files, reader_parses_files_and_refuses_cut_or_missing_ones) {
  std::string whole = "<?xml version=\"1.0\"?>\n<root>";
  for (int i = 0; i < 200; ++i) whole += "<item n=\"" + std::to_string(i) + "\">text " + std::to_string(i) + "</item>";
  whole += "</root>\n";
  // The file has to be longer than what one read brings in, so that the pieces of an item are put
  // together across reads.
  ASSERT_GT(whole.size(), 3000u);  // several reads
  struct file_case {
    const char* name;
    std::string content;
    int expected;
  };
  // The cut at 2500 falls after <item n= in item 92. The one at 2048 falls after te in the text of
  // item 75, so everything up to there is well-formed and the end of the file alone gives the cut
  // away. Taking off the last 8 bytes removes </root> and its newline. The whole document comes
  // first, as the checks below the loop use its file again.
  const std::vector<file_case> cases = {
      {"whole", whole, 1},
      {"cut inside a tag", whole.substr(0, 2500), 0},
      {"cut at a read boundary", whole.substr(0, 2048), 0},
      {"missing end tag", whole.substr(0, whole.size() - 8), 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.name) + ".xml";
    put(name, c.content);
    std::string path = this->path(name);
    reader_ref reader = reader_ref::adopt(vorna_xml_reader_new());
    EXPECT_EQ(vorna_xml_reader_parse_file(reader.get(), path.c_str()), c.expected) << c.name;
    if (!c.expected) {
      EXPECT_EQ(vorna_error_get(), uint32_t(VORNA_ERROR_PARSE)) << c.name;
    }
  }
  reader_ref reader = reader_ref::adopt(vorna_xml_reader_new());
  ASSERT_EQ(vorna_xml_reader_parse_file(reader.get(), path("whole.xml").c_str()), 1);
  node_ref document = document_of(reader.get());
  // A shared name leads to the last item, number 199, while the index 123 in the next path counts
  // children from 0.
  EXPECT_EQ(taken(vorna_xml_node_get(document.get(), "root/item/@n", '/')), "199");
  EXPECT_EQ(taken(vorna_xml_node_get(document.get(), "root/123/0", '/')), "text 123");
  // With the document complete no element is open any more, so the reader must not keep pointing
  // at one.
  EXPECT_EQ(reader->current, nullptr);

  // A file that does not open leaves the reader as it was.
  reader_ref fresh = reader_ref::adopt(vorna_xml_reader_new());
  EXPECT_EQ(vorna_xml_reader_parse_file(fresh.get(), path("absent.xml").c_str()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
  EXPECT_EQ(vorna_xml_reader_document(fresh.get()), nullptr);
  ASSERT_EQ(vorna_xml_reader_parse(fresh.get(), "<r/>", 4), 1);
  ASSERT_EQ(vorna_xml_reader_parse(fresh.get(), nullptr, 0), 1);
  EXPECT_EQ(shape(document_of(fresh.get()).get()), "ROOT[r]");
}

// Depth 2 gives <e><e>x</e></e>. Each start tag is 3 bytes long, which the column check below
// relies on.
std::string nested(uint32_t depth) {
  std::string document;
  for (uint32_t i = 0; i < depth; ++i) document += "<e>";
  document += "x";
  for (uint32_t i = 0; i < depth; ++i) document += "</e>";
  return document;
}

// Every walk over a tree recurses per level, so a hostile document must not
// get deep enough to exhaust a thread's stack.
TEST(xml_reader, refuses_elements_nested_too_deeply) {
  // 128 levels are the most that is accepted. This tree is then copied, printed and serialized,
  // since those walks go down level by level too.
  parse_result deepest = parse(nested(128));
  ASSERT_TRUE(deepest.closed);
  node_ref document = document_of(deepest.reader.get());
  node_ref copy = node_ref::adopt(vorna_xml_node_clone_new(document.get()));
  ASSERT_TRUE(copy);
  EXPECT_EQ(shape(copy.get()), shape(document.get()));
  // Without tabs a level costs 4 bytes for <e> and 5 for </e>, newlines included, and the text x
  // costs 2. The remaining 15 are the 7 and 8 bytes of the lines for the root pseudo-element.
  EXPECT_EQ(serialized(copy.get()).size(), 128u * 9 + 2 + 15);  // with "<ROOT>\n" and "</ROOT>\n"

  for (size_t chunk : {size_t(7), std::string_view::npos}) {
    // The refusal has to come at the 129th start tag, after 128 tags of 3 bytes, so in column 384.
    // The much deeper part behind it must not be built at all. Pieces of 7 bytes cut through tags
    // and must not shift the column.
    parse_result deeper = parse(nested(129) + nested(100000), chunk);
    EXPECT_FALSE(deeper.fed);
    EXPECT_EQ(deeper.error, uint32_t(VORNA_ERROR_PARSE));
    EXPECT_STREQ(vorna_xml_reader_error_message(deeper.reader.get()), "elements nested too deeply");
    EXPECT_EQ(vorna_xml_reader_error_line(deeper.reader.get()), 1);
    EXPECT_EQ(vorna_xml_reader_error_column(deeper.reader.get()), 128 * 3);  // the start tag refused
  }
}

TEST(xml_reader, reader_owns_its_document_and_visits_it) {
  parse_result result = parse("<r/>");
  ASSERT_TRUE(result.closed);
  vorna_xml_reader* reader = result.reader.get();
  std::vector<vorna_object*> seen;
  // The visitor gets its list through the argument pointer. Returning 1 asks for the next object,
  // and the visit itself then also ends with 1.
  vorna_visitor collect{[](vorna_object* object, vorna_visitor*, void* argument) -> uint32_t {
    static_cast<std::vector<vorna_object*>*>(argument)->push_back(object);
    return 1;
  }};
  EXPECT_EQ(reader->visit(reader, &collect, &seen), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], reader->document);
  // The document outlives the reader for whoever holds it.
  node_ref document = document_of(reader);
  result.reader.reset();
  EXPECT_EQ(shape(document.get()), "ROOT[r]");
}

// ---------------------------------------------------------------------------
// Nodes

TEST(xml_node, null_arguments_fail_with_einval) {
  node_ref node = element("e");
  // Results are widened to 64 bits so that one table can hold them. An unsigned 0xFFFFFFFF, as
  // from the type query, then stays 4294967295 and differs from the -1 that counts and positions
  // return. Calls that return an object are reduced to whether there was one.
  struct null_case {
    const char* name;
    std::function<int64_t()> call;
    int64_t expected;
  };
  const std::vector<null_case> cases = {
      {"type", [] { return int64_t(vorna_xml_node_type(nullptr)); }, 0xFFFFFFFF},
      {"standalone", [] { return vorna_xml_node_standalone(nullptr); }, -1},
      {"line", [] { return vorna_xml_node_line(nullptr); }, -1},
      {"column", [] { return vorna_xml_node_column(nullptr); }, -1},
      {"child count", [] { return vorna_xml_node_child_count(nullptr); }, -1},
      {"attribute count", [] { return vorna_xml_node_attribute_count(nullptr); }, -1},
      {"parent", [] { return int64_t(vorna_xml_node_parent(nullptr) != nullptr); }, 0},
      {"child index", [] { return int64_t(vorna_xml_node_child_index(nullptr, nullptr)); }, 0xFFFFFFFE},
      {"child index of null", [&] { return int64_t(vorna_xml_node_child_index(node.get(), nullptr)); }, 0xFFFFFFFE},
      {"append child", [&] { return int64_t(vorna_xml_node_append_child(node.get(), nullptr)); }, 0},
      {"remove child", [&] { return int64_t(vorna_xml_node_remove_child(nullptr, node.get())); }, 0},
      {"attribute", [&] { return int64_t(vorna_xml_node_attribute(node.get(), nullptr) != nullptr); }, 0},
      {"lookup", [&] { return int64_t(vorna_xml_node_lookup(node.get(), nullptr, '/', nullptr, nullptr) != nullptr); },
       0},
      {"get", [] { return int64_t(vorna_xml_node_get(nullptr, "a", '/') != nullptr); }, 0},
      {"get uint", [&] { return int64_t(vorna_xml_node_get_uint(node.get(), "a", '/', nullptr, 0)); }, 0},
      {"normalize", [] { return int64_t(vorna_xml_node_normalize_space(nullptr, 1)); }, 0},
      {"path", [&] { return int64_t(vorna_xml_node_path(node.get(), nullptr)); }, 0},
      {"clone", [] { return int64_t(vorna_xml_node_clone_new(nullptr) != nullptr); }, 0},
      {"serialize", [&] { return int64_t(vorna_xml_node_serialize(node.get(), 0, nullptr)); }, 0},
      {"reader parse", [] { return int64_t(vorna_xml_reader_parse(nullptr, "<r/>", 4)); }, 0},
      {"reader error line", [] { return vorna_xml_reader_error_line(nullptr); }, -1},
      {"reader message", [] { return int64_t(vorna_xml_reader_error_message(nullptr) != nullptr); }, 0},
  };
  for (const auto& c : cases) {
    // Cleared before each call, so that an EINVAL left by the row before cannot pass for this
    // one's.
    vorna_error_set(0);
    EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL)) << c.name;
  }
  // Writing nothing succeeds.
  EXPECT_EQ(vorna_xml_node_write(nullptr, 0, nullptr), 1);
}

TEST(xml_node, unset_parts_read_as_null_with_error_zero) {
  node_ref node = make(VORNA_XML_PI, nullptr);
  struct unset {
    const char* name;
    std::function<void*()> call;
  };
  // The casts to void pointers let getters with different result types share a table. The expected
  // result is null, so there is no reference to release.
  for (const unset& c : std::vector<unset>{{"parent", [&] { return (void*)vorna_xml_node_parent(node.get()); }},
                                          {"name", [&] { return (void*)vorna_xml_node_name(node.get()); }},
                                          {"value", [&] { return (void*)vorna_xml_node_value(node.get()); }}}) {
    // Null alone could also mean a failed call, and the error tells the two apart. Starting from
    // EINVAL shows that the getter itself sets the error to 0 when a part is simply not there.
    vorna_error_set(EINVAL);
    EXPECT_EQ(c.call(), nullptr) << c.name;
    EXPECT_EQ(vorna_error_get(), 0u) << c.name;
  }
  reader_ref reader = reader_ref::adopt(vorna_xml_reader_new());
  vorna_error_set(EINVAL);
  EXPECT_EQ(vorna_xml_reader_document(reader.get()), nullptr);
  EXPECT_EQ(vorna_error_get(), 0u);
  EXPECT_EQ(vorna_xml_reader_error_line(reader.get()), 0);
  EXPECT_STREQ(vorna_xml_reader_error_message(reader.get()), "");
}

TEST(xml_node, children_are_owned_moved_and_reordered) {
  node_ref a = element("a"), b = element("b"), c = element("c");
  node_ref parent = element("p", {}, {a, b});
  EXPECT_EQ(vorna_xml_node_child_index(parent.get(), b.get()), 1u);
  EXPECT_EQ(vorna_xml_node_child_index(parent.get(), c.get()), 0xFFFFFFFFu);
  vorna_error_set(0);
  // Two failure values are in use: 0xFFFFFFFF says that the node is not among the children, and
  // 0xFFFFFFFE that the question could not be asked, as here where there is no child list.
  EXPECT_EQ(vorna_xml_node_child_index(c.get(), a.get()), 0xFFFFFFFEu);  // c has no children
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  // One reference belongs to this test and one to the parent. The parent pointer going the other
  // way is not counted.
  EXPECT_EQ(a->reference_count, 2u);

  // A declaration always goes first.
  node_ref declaration = make(VORNA_XML_DECL, "1.0", "UTF-8", 2);
  ASSERT_EQ(vorna_xml_node_append_child(parent.get(), declaration.get()), 1);
  EXPECT_EQ(shape(parent.get()), "p[D(1.0,UTF-8,2),a,b]");

  // Being first is a rule of appending alone. Swapping puts the declaration wherever it is told
  // to, and the next steps leave it there.
  ASSERT_EQ(vorna_xml_node_swap_children(parent.get(), 0, 2), 1);
  EXPECT_EQ(shape(parent.get()), "p[b,a,D(1.0,UTF-8,2)]");
  vorna_error_set(0);
  EXPECT_EQ(vorna_xml_node_swap_children(parent.get(), 0, 3), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));

  // Moving detaches from the former parent.
  node_ref other = element("o");
  ASSERT_EQ(vorna_xml_node_append_child(other.get(), a.get()), 1);
  EXPECT_EQ(shape(parent.get()), "p[b,D(1.0,UTF-8,2)]");
  EXPECT_EQ(shape(other.get()), "o[a]");
  EXPECT_EQ(a->parent, other.get());
  // Still 2, since the former parent gave up its reference and the new one took its own.
  EXPECT_EQ(a->reference_count, 2u);

  // A node cannot go below itself or its own descendants.
  ASSERT_EQ(vorna_xml_node_append_child(a.get(), c.get()), 1);
  // c is now below a, and a is below other, so hanging either of them under c would close a loop
  // that no walk over the tree could leave. The refusal must come before the node is taken from
  // its old place, as the unchanged shape below shows.
  for (vorna_xml_node* looping : {a.get(), other.get()}) {
    vorna_error_set(0);
    EXPECT_EQ(vorna_xml_node_append_child(c.get(), looping), 0);
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  }
  EXPECT_EQ(shape(other.get()), "o[a[c]]");

  // Removing a stranger fails; removing a child drops the parent's reference.
  vorna_error_set(0);
  EXPECT_EQ(vorna_xml_node_remove_child(parent.get(), c.get()), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
  ASSERT_EQ(vorna_xml_node_remove_child(other.get(), a.get()), 1);
  EXPECT_EQ(a->parent, nullptr);
  // What remains is the reference held by this test.
  EXPECT_EQ(a->reference_count, 1u);

  // A child held elsewhere outlives its parent and forgets it.
  node_ref child_at = node_ref::adopt(vorna_xml_node_child_at(parent.get(), 0));
  EXPECT_EQ(child_at.get(), b.get());
  vorna_error_set(0);
  // Two children are left, b and the declaration, so index 2 is the first one past the end.
  EXPECT_EQ(vorna_xml_node_child_at(parent.get(), 2), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));
  // Nothing else holds the parent, so this destroys it, although b and the declaration still point
  // to it. Those pointers do not keep it alive and have to be set to null at this moment, or they
  // would dangle.
  parent.reset();
  EXPECT_EQ(b->parent, nullptr);
  EXPECT_EQ(declaration->parent, nullptr);
}

TEST(xml_node, find_child_by_name_flags_type_and_occurrence) {
  node_ref parent = with_children(element("p"), {element("Host"), make(VORNA_XML_TEXT, "host"), element("host"),
                                                 make(VORNA_XML_COMMENT, "host"), element("other")});
  struct search {
    const char* name;
    uint32_t flags, mask, n;
    int64_t expected;  // child index, -1 for none
  };
  // n counts from 0 and counts matches, not children. For host with any type the text at index 1
  // is match 0 and the element at index 2 is match 1. A null name accepts any name, so element
  // number 2 is the child at index 4. In the last row the name searched for is itself the pattern,
  // and since case counts there it passes over Host.
  const std::vector<search> cases = {
      {"host", 0, VORNA_XML_ELEMENT, 0, 2},
      {"host", VORNA_STRING_NOCASE, VORNA_XML_ELEMENT, 0, 0},
      {"host", VORNA_STRING_NOCASE, VORNA_XML_ELEMENT, 1, 2},
      {"host", VORNA_STRING_NOCASE, VORNA_XML_ELEMENT, 2, -1},
      {"host", 0, any_type, 1, 2},
      {"host", 0, VORNA_XML_COMMENT | VORNA_XML_TEXT, 1, 3},
      {nullptr, 0, VORNA_XML_ELEMENT, 2, 4},
      {nullptr, 0, VORNA_XML_PI, 0, -1},
      {"h*", VORNA_STRING_WILDCARD | VORNA_STRING_SWAP, VORNA_XML_ELEMENT, 0, 2},
  };
  for (const auto& c : cases) {
    vorna_error_set(0);
    node_ref found = node_ref::adopt(vorna_xml_node_find_child(parent.get(), c.name, c.flags, c.mask, c.n));
    // The search returns a node and not an index. As several children share a name, the index is
    // what proves that the right one was found.
    int64_t index = found ? int64_t(vorna_xml_node_child_index(parent.get(), found.get())) : -1;
    EXPECT_EQ(index, c.expected) << (c.name ? c.name : "any") << " flags " << c.flags << " n " << c.n;
    if (!found) {
      EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
    }
  }
}

TEST(xml_node, attributes_belong_to_elements_and_ignore_case) {
  // Names that differ just in case may stand side by side and are counted separately. A lookup by
  // name ignores case and returns the first that fits, so ID finds the value of Id; the others can
  // be reached by index.
  node_ref node = element("e", {{"Id", "1"}, {"id", "2"}, {"mode", "x"}});
  EXPECT_EQ(taken(vorna_xml_node_attribute(node.get(), "ID")), "1");
  EXPECT_EQ(vorna_xml_node_attribute_count(node.get()), 3);
  EXPECT_EQ(taken(vorna_xml_node_attribute_name_at(node.get(), 1)), "id");
  EXPECT_EQ(taken(vorna_xml_node_attribute_value_at(node.get(), 2)), "x");
  struct missing {
    const char* name;
    std::function<void*()> call;
    uint32_t error;
  };
  node_ref text = make(VORNA_XML_TEXT, "t");
  node_ref bare = element("b");
  // A name that is not there gives ENOENT and an index past the end ERANGE. An element without
  // attributes gives the same two answers and is not treated as a wrong argument.
  const std::vector<missing> cases = {
      {"absent name", [&] { return (void*)vorna_xml_node_attribute(node.get(), "other"); }, ENOENT},
      {"no attributes", [&] { return (void*)vorna_xml_node_attribute(bare.get(), "x"); }, ENOENT},
      {"name past end", [&] { return (void*)vorna_xml_node_attribute_name_at(node.get(), 3); }, ERANGE},
      {"value past end", [&] { return (void*)vorna_xml_node_attribute_value_at(bare.get(), 0); }, ERANGE},
  };
  for (const auto& c : cases) {
    vorna_error_set(0);
    EXPECT_EQ(c.call(), nullptr) << c.name;
    EXPECT_EQ(vorna_error_get(), c.error) << c.name;
  }
  vorna_error_set(0);
  // Only elements take attributes. On a text node the addition fails, yet the count answers 0, as
  // -1 is kept for a null node.
  EXPECT_EQ(vorna_xml_node_add_attribute(text.get(), "a", "b"), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
  EXPECT_EQ(vorna_xml_node_attribute_count(text.get()), 0);
}

TEST(xml_node, character_data_joins_the_last_node_of_its_kind) {
  node_ref node = element("e");
  struct addition {
    const char* bytes;
    int cdata;
    std::string expected;
  };
  // The steps build on each other and must run in this order. New characters join the last child
  // if it is of the same kind, text with text and CDATA with CDATA. The e in the last step follows
  // a CDATA, so it starts a new text node and does not go back to ab.
  const std::vector<addition> steps = {
      {"a", 0, R"(e["a"])"},
      {"b", 0, R"(e["ab"])"},
      {"c", 1, R"(e["ab",C"c"])"},
      {"d", 1, R"(e["ab",C"cd"])"},
      {"e", 0, R"(e["ab",C"cd","e"])"},
  };
  for (const auto& step : steps) {
    node_ref target = node_ref::adopt(vorna_xml_node_add_chardata(node.get(), step.bytes, 1, step.cdata));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->parent, node.get());
    // Characters added by program code have no place in a source document.
    EXPECT_EQ(target->line, 0u);
    EXPECT_EQ(shape(node.get()), step.expected);
  }
  node_ref comment = make(VORNA_XML_COMMENT, "c");
  vorna_xml_node_append_child(node.get(), comment.get());
  // The call returns a new reference to the node it changed or made. It is not needed here but has
  // to be released, or the node would outlive its tree.
  vorna_object_release(vorna_xml_node_add_chardata(node.get(), "f", 1, 0));
  EXPECT_EQ(shape(node.get()), R"(e["ab",C"cd","e",!"c","f"])");
}

TEST(xml_node, clone_is_deep_independent_and_without_positions) {
  parse_result result = parse("<?xml version='1.0'?><r a='1' B='2'><x>t<![CDATA[c]]></x><?p d?><!--m--></r>");
  ASSERT_TRUE(result.closed);
  node_ref original = document_of(result.reader.get());
  node_ref copy = node_ref::adopt(vorna_xml_node_clone(nullptr, VORNA_OBJECT_UNTRACKED, original.get()));
  ASSERT_TRUE(copy);
  EXPECT_EQ(shape(copy.get()), shape(original.get()));
  EXPECT_EQ(copy->parent, nullptr);
  // The check calls itself for the children, which a lambda cannot do under its own name, hence
  // the std::function. Each parent pointer must lead into the copy; one that still led to the
  // original would go unseen in the shapes.
  std::function<void(vorna_xml_node*, vorna_xml_node*)> check = [&](vorna_xml_node* node, vorna_xml_node* parent) {
    EXPECT_EQ(node->line, 0u);
    EXPECT_EQ(node->column, 0u);
    if (parent) {
      EXPECT_EQ(node->parent, parent);
    }
    for (uint32_t i = 0; i < vorna_xml_node_child_count(node); ++i)
      check(kid(node, i), node);
  };
  check(copy.get(), nullptr);
  node_ref copied_r = node_ref::adopt(vorna_xml_node_lookup(copy.get(), "r", '/', nullptr, nullptr));
  // Changes the copy in two places that a shallow copy would share, the attribute list of r and
  // the string of its child x. The original must still print as it was parsed.
  vorna_xml_node_add_attribute(copied_r.get(), "c", "3");
  vorna_xml_node_append_text(kid(copied_r.get(), 0), "!", 1);
  EXPECT_EQ(shape(original.get()), R"(ROOT[D(1.0,-,0),r(a=1,B=2)[x["t",C"c"],?p"d",!"m"]])");
}

// ---------------------------------------------------------------------------
// Paths and values

const char* const lookup_document =
    "<root><server>"
    "<host><name>one</name><port> 80 </port></host>"
    "<host id='h2' Mode='fast'><name>two</name><![CDATA[raw]]></host>"
    "</server>"
    "<a>x</a><a x='second' y='third'>y</a>"
    "<flag> yes </flag><off>no</off><bad>maybe</bad><upper>YES</upper>"
    "<num>42</num><neg>12x</neg><big>4294967295</big><empty/>"
    "<mixed>a<!--c--><![CDATA[b]]>c</mixed>"
    "</root>";

// The document outlives its reader.
node_ref lookup_tree() {
  parse_result result = parse(lookup_document);
  // An empty ref reports a failed parse, and the tests that use the tree stop on it.
  return result.closed ? document_of(result.reader.get()) : node_ref();
}

TEST(xml_node, get_follows_paths_attributes_and_text) {
  node_ref document = lookup_tree();
  ASSERT_TRUE(document);
  struct query {
    const char* path;
    char separator;
    std::string expected;
    uint32_t error;  // checked when nothing is found
  };
  // A step is a child name or a child index. The path has to end at characters: @ with a name or
  // index for an attribute, text() for an element's text, or an index that reaches a text node. So
  // root/a finds an element but yields nothing. With shared names the ending decides: root/a/0
  // gives x from the first a, and root/a/text() gives y from the last. text() joins text and CDATA
  // and skips comments, which makes abc out of mixed.
  const std::vector<query> cases = {
      {"root/a/text()", '/', "y", 0},  // the last of same-named elements
      {"root/a", '/', "<null>", ENOENT},
      {"root/a/0", '/', "x", 0},
      {"root/a/@x", '/', "second", 0},
      {"root/a/@0", '/', "second", 0},
      {"root/a/@1", '/', "third", 0},
      {"root/a/@5", '/', "<null>", ERANGE},
      {"root/a/@X", '/', "second", 0},
      {"root/a/@x/more", '/', "<null>", ENOENT},
      {"root/server/host/@id", '/', "h2", 0},
      {"root/server/host/@MODE", '/', "fast", 0},
      {"root/server/host/name/text()", '/', "two", 0},
      {"root/server/0/name/0", '/', "one", 0},
      {"root/server/1/name/0", '/', "two", 0},
      {"root/server/host/1/0", '/', " 80 ", 0},
      // Backtracking tries the second host last; its child 1 is the CDATA.
      {"root/server/host/1/text()", '/', "raw", 0},
      {"root/server/host/2", '/', "<null>", ENOENT},
      {"root/server/host/1", '/', "<null>", ENOENT},
      {"root//a", '/', "<null>", ENOENT},
      {"root/mixed/text()", '/', "abc", 0},
      {"root/mixed/0/", '/', "a", 0},
      {"root/empty/text()", '/', "<null>", ENOENT},
      {"root/missing/text()", '/', "<null>", ENOENT},
      {"root.a.text()", '.', "y", 0},
      {"root.a.@y", '.', "third", 0},
      {"", '/', "<null>", ENOENT},
  };
  for (const auto& c : cases) {
    vorna_error_set(0);
    EXPECT_EQ(taken(vorna_xml_node_get(document.get(), c.path, c.separator)), c.expected) << c.path;
    // A zero here stands for rows that find something; what they leave in the error is not
    // checked.
    if (c.error) {
      EXPECT_EQ(vorna_error_get(), c.error) << c.path;
    }
  }
}

TEST(xml_node, lookup_reports_the_rest_and_last_node_tried) {
  node_ref document = lookup_tree();
  ASSERT_TRUE(document);
  struct trace {
    const char* path;
    bool found;
    std::string rest;
    std::string last;  // path of the last node tried
  };
  // On success last is the node found and nothing of the path is left. On failure the rest begins
  // with the step that did not fit. For root/a/b both a elements are tried, and the second one,
  // a@1, is the last. For root/99/x not even the first step below root fits, so last stays at
  // root.
  const std::vector<trace> cases = {
      {"root/a", true, "", "/root/a@0"},
      {"root/a/b", false, "b", "/root/a@1"},
      {"root/nothing/x", false, "nothing/x", "/root"},
      {"root/server/host/name/z", false, "z", "/root/server/host@1/name"},
      {"root/99/x", false, "99/x", "/root"},
      {"root/num/0/deeper", false, "deeper", "/root/num/42"},  // a text node's name is its text
  };
  for (const auto& c : cases) {
    const char* rest = nullptr;
    // Filled with a borrowed pointer, valid as long as the document is held; unlike the result, it
    // is not adopted.
    vorna_xml_node* last = nullptr;
    vorna_error_set(0);
    node_ref found = node_ref::adopt(vorna_xml_node_lookup(document.get(), c.path, '/', &rest, &last));
    EXPECT_EQ(bool(found), c.found) << c.path;
    if (!c.found) {
      EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT)) << c.path;
    }
    // The rest is set on success as well, as an empty string, so callers can read it without
    // looking at the result first.
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, c.rest.c_str()) << c.path;
    string_ref path = string_ref::adopt(vorna_string_new(nullptr));
    ASSERT_EQ(vorna_xml_node_path(last, path.get()), 1);
    EXPECT_EQ(text_of(path.get()), c.last) << c.path;
  }
}

TEST(xml_node, typed_values_with_defaults) {
  node_ref document = lookup_tree();
  ASSERT_TRUE(document);
  struct typed {
    const char* path;
    int result;
    uint32_t value;  // 99 when nothing is stored
  };
  // A path that leads nowhere, or to an element without text, counts as success and stores the
  // default 7. Text that is not a plain number fails and stores nothing, so 99 stays: this holds
  // for 12x and also for port 80 with spaces around it. 4294967295 is the largest value that fits.
  const std::vector<typed> numbers = {
      {"root/num/text()", 1, 42},       {"root/big/text()", 1, 4294967295u},  {"root/neg/text()", 0, 99},
      {"root/missing/text()", 1, 7},    {"root/empty/text()", 1, 7},          {"root/server/0/port/text()", 0, 99},
      {"root/server/host/port/text()", 1, 7},  // the last host, tried last, has no port
      {"root/a/@x", 0, 99},             {"root/server/host/@nope", 1, 7},
  };
  for (const auto& c : numbers) {
    uint32_t value = 99;
    EXPECT_EQ(vorna_xml_node_get_uint(document.get(), c.path, '/', &value, 7), c.result) << c.path;
    EXPECT_EQ(value, c.value) << c.path;
  }
  // Flags are less strict about white space than numbers, as yes with spaces around it is
  // accepted, but they do care about case, as YES is refused. Missing text gives the default here
  // too, even though 7 is neither 0 nor 1.
  const std::vector<typed> flags = {
      {"root/flag/text()", 1, 1}, {"root/off/text()", 1, 0},     {"root/bad/text()", 0, 99},
      {"root/upper/text()", 0, 99}, {"root/missing/text()", 1, 7},
  };
  for (const auto& c : flags) {
    uint32_t value = 99;
    EXPECT_EQ(vorna_xml_node_get_bool(document.get(), c.path, '/', &value, 7), c.result) << c.path;
    EXPECT_EQ(value, c.value) << c.path;
  }
  // Reading a flag leaves the tree's text as it was.
  EXPECT_EQ(taken(vorna_xml_node_get(document.get(), "root/flag/text()", '/')), " yes ");
}

TEST(xml_node, path_names_levels_and_numbers_shared_names) {
  parse_result result = parse("<root><server><host/><host><name/></host><x/></server><server/></root>");
  ASSERT_TRUE(result.closed);
  node_ref document = document_of(result.reader.get());
  struct named {
    const char* lookup;
    std::string expected;
  };
  // The number after @ counts siblings of the same name from 0 and is written just when the name
  // is shared. In root/0/x the element is the third child of its server, but it is the single x
  // and gets no number. The root pseudo-element adds nothing, so its path is empty.
  for (const auto& c : std::vector<named>{{"", ""},
                                          {"root", "/root"},
                                          {"root/0", "/root/server@0"},
                                          {"root/1", "/root/server@1"},
                                          {"root/0/0", "/root/server@0/host@0"},
                                          {"root/0/1/name", "/root/server@0/host@1/name"},
                                          {"root/0/x", "/root/server@0/x"}}) {
    node_ref node = node_ref::adopt(vorna_xml_node_lookup(document.get(), c.lookup, '/', nullptr, nullptr));
    ASSERT_TRUE(node) << c.lookup;
    // Starting with some text shows that the path is appended and does not replace what is there.
    string_ref path = string_ref::adopt(vorna_string_new("prefix:"));
    ASSERT_EQ(vorna_xml_node_path(node.get(), path.get()), 1);
    EXPECT_EQ(text_of(path.get()), "prefix:" + c.expected) << c.lookup;
  }
}

TEST(xml_node, normalize_space_trims_collapses_and_drops_blank_text) {
  const char* document =
      "<r a=' x  y '>\n  <t>  two\n words  </t>\n  <c><![CDATA[  keep\n me ]]></c>\n  <!-- c  c -->\n</r>";
  struct normalizing {
    int attributes;
    std::string expected;
  };
  // Text is trimmed, runs of white space inside it become one space, and texts that end up empty
  // are removed. CDATA and comments keep theirs. The flag decides about attribute values and also
  // about the two strings of the declaration: with 1, x and y are one space apart and the version
  // loses its spaces.
  const std::vector<normalizing> cases = {
      {1, "ROOT[D(1.0,UTF-8,0),r(a=x y)[t[\"two words\"],c[C\"  keep\n me \"],!\" c  c \"]]"},
      {0, "ROOT[D( 1.0 , UTF-8,0),r(a= x  y )[t[\"two words\"],c[C\"  keep\n me \"],!\" c  c \"]]"},
  };
  for (const auto& c : cases) {
    // Parsed again for each row, because normalizing changes the tree in place.
    parse_result result = parse(document);
    ASSERT_TRUE(result.closed);
    node_ref root = document_of(result.reader.get());
    node_ref declaration = make(VORNA_XML_DECL, " 1.0 ", " UTF-8");
    ASSERT_EQ(vorna_xml_node_append_child(root.get(), declaration.get()), 1);
    ASSERT_EQ(vorna_xml_node_normalize_space(root.get(), c.attributes), 1);
    EXPECT_EQ(shape(root.get()), c.expected) << c.attributes;
  }
}

// ---------------------------------------------------------------------------
// Writing

node_ref sample_tree() {
  // Contains the cases that are hard to write: an end marker inside CDATA, attribute values with
  // either kind of quote, and a text node that has no text.
  node_ref cdata = make(VORNA_XML_CDATA, "a]]>b");
  return with_children(element("r", {{"q", "say \"hi\""}, {"amp", "p&q<'"}}),
                       {element("t", {}, {make(VORNA_XML_TEXT, "1 < 2 & \"3\"")}), cdata,
                        make(VORNA_XML_COMMENT, " note "), make(VORNA_XML_PI, "target", "data"), element("empty"),
                        make(VORNA_XML_TEXT, nullptr)});
}

TEST_F(xml_files, writer_indents_with_tabs) {
  struct written {
    const char* name;
    std::function<node_ref()> tree;
    uint32_t depth;
    std::string expected;
  };
  // An attribute value that contains a double quote is put between single quotes, any other
  // between double ones, and quotes inside are escaped in both cases. CDATA cannot contain its own
  // end marker, so a]]>b becomes a section for a, the marker as escaped text, and a new section
  // for b; a value made of two markers gives three empty sections. The text node without text
  // writes its tab and no newline, which is why the last end tag of the first row follows a tab.
  const std::vector<written> cases = {
      {"element with everything", sample_tree, 0,
       "<r q='say &quot;hi&quot;' amp=\"p&amp;q&lt;&#39;\">\n"
       "\t<t>\n"
       "\t\t1 &lt; 2 &amp; &quot;3&quot;\n"
       "\t</t>\n"
       "\t<![CDATA[a]]>\n"
       "]]&gt;<![CDATA[b]]>\n"
       "\t<!-- note -->\n"
       "\t<?target data?>\n"
       "\t<empty/>\n"
       "\t"
       "</r>\n"},
      {"depth indents every line", [] { return element("e", {}, {make(VORNA_XML_TEXT, "x")}); }, 2,
       "\t\t<e>\n\t\t\tx\n\t\t</e>\n"},
      {"declaration", [] { return make(VORNA_XML_DECL, "1.0", "UTF-8", 2); }, 0,
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"},
      {"bare declaration", [] { return make(VORNA_XML_DECL, nullptr, nullptr, 1); }, 0,
       "<?xml standalone=\"no\"?>\n"},
      {"cdata made only of the end marker", [] { return make(VORNA_XML_CDATA, "]]>]]>"); }, 1,
       "\t<![CDATA[]]>\n]]&gt;<![CDATA[]]>\n]]&gt;<![CDATA[]]>\n"},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.name) + ".xml";
    node_ref tree = c.tree();
    vorna::ref<vorna_file> file =
        vorna::ref<vorna_file>::adopt(vorna_file_open(path(name).c_str(), VORNA_FILE_CREATE_TRUNCATE, 0));
    ASSERT_TRUE(file);
    EXPECT_EQ(vorna_xml_node_write(tree.get(), c.depth, file.get()), 1) << c.name;
    // The test lets go of the file first, so the comparison sees what has reached the disk.
    file.reset();
    EXPECT_EQ(content(name), c.expected) << c.name;
  }
  // A file that takes nothing fails the write.
  put("ro.xml", "");
  vorna::ref<vorna_file> read_only =
      vorna::ref<vorna_file>::adopt(vorna_file_open(path("ro.xml").c_str(), VORNA_FILE_READ_ONLY, 0));
  node_ref tree = sample_tree();
  EXPECT_EQ(vorna_xml_node_write(tree.get(), 0, read_only.get()), 0);
}

TEST(xml_writer, serialize_is_the_same_text_without_tabs) {
  node_ref tree = sample_tree();
  // Starting at depth 3, a write to a file would put three tabs before the first line. Here the
  // depth is passed on to the routine but changes nothing in the text.
  EXPECT_EQ(serialized(tree.get(), 3),
            "<r q='say &quot;hi&quot;' amp=\"p&amp;q&lt;&#39;\">\n"
            "<t>\n1 &lt; 2 &amp; &quot;3&quot;\n</t>\n"
            "<![CDATA[a]]>\n]]&gt;<![CDATA[b]]>\n"
            "<!-- note -->\n<?target data?>\n<empty/>\n</r>\n");
  // The text is added behind what the string holds, which is how several nodes can be collected in
  // one string.
  string_ref out = string_ref::adopt(vorna_string_new("before:"));
  ASSERT_EQ(vorna_xml_node_to_string(tree.get(), out.get()), 1);
  EXPECT_EQ(text_of(out.get()).substr(0, 10), "before:<r ");
}

// The writer's routine hands each piece on with the node and depth it
// belongs to; the first failed piece ends everything.
TEST(xml_writer, serialize_stops_at_the_first_failed_piece) {
  node_ref tree = element("a", {}, {element("b", {}, {make(VORNA_XML_TEXT, "t")})});
  // Stands in for an output that fails: it accepts pieces until it holds fail_at of them and
  // refuses the next one. It reaches the routine through the writer's context, since the lambda
  // can capture nothing.
  struct recording {
    std::vector<std::string> pieces;
    std::vector<uint32_t> depths;
    size_t fail_at;
  };
  vorna_xml_writer writer{[](vorna_xml_node* node, uint32_t depth, vorna_xml_writer* w, const char* bytes,
                             uint32_t length) -> int {
                            auto* r = static_cast<recording*>(w->context);
                            if (r->pieces.size() == r->fail_at) return 0;
                            r->pieces.emplace_back(bytes, length);
                            r->depths.push_back(depth);
                            return 1;
                          },
                          nullptr};
  // There are 14 pieces, so with 1000 this one never refuses.
  recording all{{}, {}, 1000};
  writer.context = &all;
  ASSERT_EQ(vorna_xml_node_serialize(tree.get(), 0, &writer), 1);
  const std::vector<std::string> pieces = {"<", "a", ">\n", "<", "b", ">\n", "t", "\n", "</", "b", ">\n", "</", "a", ">\n"};
  EXPECT_EQ(all.pieces, pieces);
  // The text t is handed on at depth 2, and the end tag of b returns to depth 1, the same as its
  // start tag. A routine could therefore indent by depth without looking at the node.
  EXPECT_EQ(all.depths, (std::vector<uint32_t>{0, 0, 0, 1, 1, 1, 2, 2, 1, 1, 1, 0, 0, 0}));
  // Breaks off at the first piece, inside a start tag, at the text, inside an end tag and at the
  // last piece. A refusal has to come back through all levels of the tree.
  for (size_t fail_at : {size_t(0), size_t(2), size_t(6), size_t(9), size_t(13)}) {
    recording cut{{}, {}, fail_at};
    writer.context = &cut;
    EXPECT_EQ(vorna_xml_node_serialize(tree.get(), 0, &writer), 0) << fail_at;
    EXPECT_EQ(cut.pieces, std::vector<std::string>(pieces.begin(), pieces.begin() + fail_at)) << fail_at;
  }
}

// Whatever a tree holds, the file written is well-formed XML 1.0: bytes it
// cannot carry are left out, the rest reads back as it was.
TEST_F(xml_files, files_written_are_well_formed_and_read_back) {
  // Control bytes that XML 1.0 has no way to write, not even as character references. Tab and
  // newline are allowed and are tested separately below.
  const std::string controls = "\x01\x02\x08\x0b\x0c\x0e\x1f"s;
  // Kept apart from controls because attribute values are passed as C strings and would end at the
  // NUL; nodes filled by make_bytes can take it.
  const std::string with_nul = controls + '\0';
  node_ref tree = with_children(
      element("config", {{"quote", "it's \"x\""}, {"ctl", ("a" + controls + "b\tc").c_str()}}),
      {element("text", {}, {make_bytes(VORNA_XML_TEXT, "x" + with_nul + "y & <z> \xc3\xa9\xe2\x82\xac\n")}),
       element("data", {}, {make_bytes(VORNA_XML_CDATA, "p]]>q" + with_nul + "]]]]>>\xf0\x9f\x98\x80")}),
       make_bytes(VORNA_XML_COMMENT, " c" + with_nul + " "), make(VORNA_XML_PI, "app", "v=1"),
       element("nested", {}, {element("inner", {{"k", "&amp;"}})})});
  node_ref declaration = make(VORNA_XML_DECL, "1.0", "UTF-8");
  std::string written = path("out.xml");
  ASSERT_TRUE(write_file(written, {declaration.get(), tree.get()}));
  // An independent parser has to accept the file, so xmllint must be found on the path. The quotes
  // keep a path with spaces in one piece, and sending standard error to the pipe lets the test
  // show the complaints.
  std::string command = "xmllint --noout '" + written + "' 2>&1";
  FILE* lint = popen(command.c_str(), "r");
  ASSERT_NE(lint, nullptr);
  std::string complaints;
  // c is an int so that EOF differs from a byte of value 0xFF. The pipe is read to its end before
  // pclose waits for the program, which could otherwise block on a full pipe.
  for (int c; (c = fgetc(lint)) != EOF;) complaints += char(c);
  EXPECT_EQ(pclose(lint), 0) << complaints << content("out.xml");
  // Warnings count as well, even if the program ends with 0.
  EXPECT_EQ(complaints, "");

  reader_ref reader = reader_ref::adopt(vorna_xml_reader_new());
  ASSERT_EQ(vorna_xml_reader_parse_file(reader.get(), written.c_str()), 1) << vorna_xml_reader_error_message(reader.get());
  node_ref document = document_of(reader.get());
  // Takes away the tabs and newlines that the writer put around the texts. Attribute values are
  // left alone, so they are compared exactly as they were read.
  ASSERT_EQ(vorna_xml_node_normalize_space(document.get(), 0), 1);
  EXPECT_EQ(taken(vorna_xml_node_get(document.get(), "config/@quote", '/')), "it's \"x\"");
  EXPECT_EQ(taken(vorna_xml_node_get(document.get(), "config/@ctl", '/')), "ab c");  // the tab reads as a space
  EXPECT_EQ(taken(vorna_xml_node_get(document.get(), "config/text/text()", '/')), "xy & <z> \xc3\xa9\xe2\x82\xac");
  // The value comes back in five parts: p, the marker as text, q]], the marker again, and the rest
  // from > on. text() joins them into the original without the control bytes. The brackets in a
  // row check that the marker is found even where more brackets stand before it.
  EXPECT_EQ(taken(vorna_xml_node_get(document.get(), "config/data/text()", '/')),
            "p]]>q]]]]>>\xf0\x9f\x98\x80");
  // The five characters themselves are the value, so the ampersand has to be escaped once more
  // when written; otherwise this would read back as a single ampersand.
  EXPECT_EQ(taken(vorna_xml_node_get(document.get(), "config/nested/inner/@k", '/')), "&amp;");
  node_ref config = node_ref::adopt(vorna_xml_node_lookup(document.get(), "config", '/', nullptr, nullptr));
  ASSERT_TRUE(config);
  // Found by type and not by name, as the name of a comment is its own text.
  node_ref comment = node_ref::adopt(vorna_xml_node_find_child(config.get(), nullptr, 0, VORNA_XML_COMMENT, 0));
  ASSERT_TRUE(comment);
  EXPECT_EQ(text_of(comment->name), " c ");
}

TEST(xml_writer, written_documents_parse_to_the_same_tree) {
  const char* document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<?top level?>\n"
      "<root version=\"2\">\n"
      "  <server name='a &amp; b' note='x\"y'>\n"
      "    <host id=\"1\"><port>80</port><path>/var/www &lt;main&gt;</path></host>\n"
      "    <host id=\"2\"><![CDATA[multi\n  line]]><!-- comment --></host>\n"
      "    <empty/>\n"
      "  </server>\n"
      "  <text>caf\xc3\xa9 &#x20AC;</text>\n"
      "</root>\n"
      "<!-- trailing -->\n";
  parse_result first = parse(document);
  ASSERT_TRUE(first.closed);
  node_ref original = document_of(first.reader.get());
  string_ref text = string_ref::adopt(vorna_string_new(nullptr));
  // The top-level nodes are written one by one into the same string. Serializing the document node
  // itself would add a ROOT element around them, and the declaration would no longer be at the
  // start.
  for (uint32_t i = 0; i < vorna_xml_node_child_count(original.get()); ++i)
    ASSERT_EQ(vorna_xml_node_to_string(kid(original.get(), i), text.get()), 1);
  parse_result second = parse(vorna_string_view(text.get()));
  ASSERT_TRUE(second.closed) << vorna_xml_reader_error_message(second.reader.get()) << "\n" << text_of(text.get());
  node_ref again = document_of(second.reader.get());
  // Writing puts each text on a line of its own, so the two trees differ in white space until both
  // are normalized. The CDATA with its line break is not touched by this and must come through
  // unchanged.
  vorna_xml_node_normalize_space(original.get(), 1);
  vorna_xml_node_normalize_space(again.get(), 1);
  EXPECT_EQ(shape(again.get()), shape(original.get()));
}

TEST(xml_writer, dump_lists_the_tree_through_the_debug_log) {
  // Static, because the log sink is a plain function that can reach no local variable. It
  // therefore keeps its contents if the test is run again and has to be cleared first.
  static std::vector<std::string> lines;
  lines.clear();
  vorna_debuglog_set_sink([](const char* text) { lines.emplace_back(text); });
  node_ref tree = with_children(element("r", {{"a", "x\"y"}, {"b", "1&2"}}),
                                {make(VORNA_XML_TEXT, "t<"), make(VORNA_XML_CDATA, "c]]>d"),
                                 make(VORNA_XML_COMMENT, "m"), make(VORNA_XML_PI, "p", "d"), element("e")});
  vorna_xml_node_dump(tree.get(), 1);
  // Ends the capture, so that what later tests log does not land in this list.
  vorna_debuglog_set_sink(nullptr);
  // Each line arrives as one log call, indented by two spaces per level starting from depth 1.
  // Nothing is escaped and the CDATA is not split, so this output is for reading and cannot be
  // parsed back. Attribute quotes are still chosen to suit the value.
  const std::vector<std::string> expected = {
      "  <r a='x\"y' b=\"1&2\">\n", "    t<\n", "    <![CDATA[c]]>d]]>\n", "    <!--m-->\n",
      "    <?p d?>\n",                "    <e/>\n", "  </r>\n",
  };
  EXPECT_EQ(lines, expected);
}

TEST(xml_node, visit_reaches_parent_attributes_children_name_and_value) {
  node_ref parent = element("p");
  node_ref node = element("n", {{"a", "1"}}, {element("c")});
  vorna_xml_node_append_child(parent.get(), node.get());
  std::vector<vorna_object*> seen;
  vorna_visitor collect{[](vorna_object* object, vorna_visitor*, void* argument) -> uint32_t {
    auto* list = static_cast<std::vector<vorna_object*>*>(argument);
    list->push_back(object);
    // Returns 0 once three objects are in the list. The visit has to stop there and pass the 0 on,
    // so the list ends before the name and value. It also fixes the order of the first three:
    // parent, attribute list, child list.
    return list->size() < 3;
  }};
  EXPECT_EQ(node->visit(node.get(), &collect, &seen), 0u);  // stops at the third
  const std::vector<vorna_object*> expected = {parent.get(), static_cast<vorna_object*>(node->attributes), static_cast<vorna_object*>(node->children)};
  EXPECT_EQ(seen, expected);
}

}  // namespace
