/*
 * Turns key codes and modifier flags into the glyphs shown to the user, and shortcuts into stored
 * text and back. Reading is strict: both numbers must be present, in order, with nothing left
 * over.
 */
#include "apps/platform/keys.h"

#include <charconv>

#include "apps/platform/utf8.h"

namespace orvane {

namespace {

struct named_key {
  uint32_t key_code;
  const char* glyph;
};

constexpr named_key named_keys[] = {
    {keys::space, "Space"},       {keys::backspace, "⌫"}, {keys::tab, "⇥"},       {keys::return_key, "↩"},
    {keys::escape, "⎋"},          {keys::home, "↖"},      {keys::left, "←"},      {keys::up, "↑"},
    {keys::right, "→"},           {keys::down, "↓"},      {keys::page_up, "⇞"},   {keys::page_down, "⇟"},
    {keys::end, "↘"},             {keys::forward_delete, "⌦"},
};

// Consumes "name=number" from the front of the text and leaves the rest for the caller:
// "KeyCode=97;ModifierFlags=8" yields 97 and leaves ";ModifierFlags=8". Signs, spaces and numbers
// too large for 32 bits fail. The text may be partly consumed on failure, so callers must give up
// then.
bool read_number(std::string_view& text, std::string_view name, uint32_t& value) {
  if (!text.starts_with(name) || text.substr(name.size()).empty() || text[name.size()] != '=') return false;
  text.remove_prefix(name.size() + 1);
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(size_t(end - text.data()));
  return true;
}

}  // namespace

bool is_modifier_key(uint32_t key_code) {
  // Shift_L to Hyper_R, and the ISO level shifts.
  return (key_code >= 0xffe1 && key_code <= 0xffee) || (key_code >= 0xfe01 && key_code <= 0xfe13);
}

std::string modifier_glyphs(uint32_t modifier_flags) {
  std::string glyphs;
  if (modifier_flags & modifiers::control) glyphs += "⌃";
  if (modifier_flags & modifiers::option) glyphs += "⌥";
  if (modifier_flags & modifiers::shift) glyphs += "⇧";
  if (modifier_flags & modifiers::command) glyphs += "⌘";
  return glyphs;
}

// Named keys come first. Function keys count from f1, so 0xffc2 is 4 above it and gives "F5".
std::string key_glyph(uint32_t key_code) {
  for (const named_key& key : named_keys)
    if (key.key_code == key_code) return key.glyph;
  if (key_code >= keys::f1 && key_code <= keys::f20) return "F" + std::to_string(key_code - keys::f1 + 1);
  if (key_code >= 'a' && key_code <= 'z') return std::string(1, char(key_code - 'a' + 'A'));
  // Latin-1 keysyms are their code points; keysyms of other scripts carry
  // the code point below 0x1000000.
  std::string glyph;
  // Control codes are left out of both ranges and fall through to "#" and the number. A keysym
  // such as 0x1000416 becomes U+0416 once the offset is taken off.
  if ((key_code > 0x20 && key_code < 0x7f) || (key_code >= 0xa0 && key_code <= 0xff))
    append_utf8(glyph, key_code);
  else if (key_code >= 0x1000100 && key_code <= 0x100ffff)
    append_utf8(glyph, key_code - 0x1000000);
  else
    glyph = "#" + std::to_string(key_code);
  return glyph;
}

std::string shortcut_glyphs(const shortcut& keys) {
  return modifier_glyphs(keys.modifier_flags) + key_glyph(keys.key_code);
}

std::string archived_shortcut(const shortcut& keys) {
  return "KeyCode=" + std::to_string(keys.key_code) + ";ModifierFlags=" + std::to_string(keys.modifier_flags);
}

std::optional<shortcut> unarchived_shortcut(std::string_view stored) {
  shortcut keys;
  if (!read_number(stored, "KeyCode", keys.key_code) || !stored.starts_with(';')) return std::nullopt;
  stored.remove_prefix(1);
  if (!read_number(stored, "ModifierFlags", keys.modifier_flags) || !stored.empty()) return std::nullopt;
  // Zero is the key code of an empty shortcut, so it reads as none. Flags above 15 hold bits
  // outside the four modifiers and are refused.
  if (keys.key_code == 0 || (keys.modifier_flags & ~modifiers::all)) return std::nullopt;
  return keys;
}

}  // namespace orvane
