// Keys as the front ends see them. A key is named by the X keysym of its
// unshifted symbol (0x61 for the A key whether or not Shift is held), so a
// recorded shortcut names a key rather than the character it typed; the
// modifiers are our own four flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

namespace keys {
constexpr uint32_t space = 0x20;
constexpr uint32_t backspace = 0xff08;  // Delete on the Mac's keyboard
constexpr uint32_t tab = 0xff09;
constexpr uint32_t return_key = 0xff0d;
constexpr uint32_t escape = 0xff1b;
constexpr uint32_t home = 0xff50;
constexpr uint32_t left = 0xff51;
constexpr uint32_t up = 0xff52;
constexpr uint32_t right = 0xff53;
constexpr uint32_t down = 0xff54;
constexpr uint32_t page_up = 0xff55;
constexpr uint32_t page_down = 0xff56;
constexpr uint32_t end = 0xff57;
constexpr uint32_t f1 = 0xffbe;
constexpr uint32_t f20 = 0xffd1;
constexpr uint32_t forward_delete = 0xffff;
}  // namespace keys

// Modifier flags of a key event or shortcut. Command is the Super (logo)
// key of a PC keyboard, option is Alt.
namespace modifiers {
constexpr uint32_t shift = 1;
constexpr uint32_t control = 2;
constexpr uint32_t option = 4;
constexpr uint32_t command = 8;
constexpr uint32_t all = shift | control | option | command;
}  // namespace modifiers

struct key_event {
  uint32_t key_code = 0;
  uint32_t modifier_flags = 0;
  std::string characters;  // what the key typed, UTF-8; empty for keys that type nothing
};

struct shortcut {
  uint32_t key_code = 0;
  uint32_t modifier_flags = 0;
  bool operator==(const shortcut&) const = default;
};

// The key is Shift, Control, Alt, Super and the like on its own.
bool is_modifier_key(uint32_t key_code);

// The modifiers as glyphs in the order control, option, shift, command.
std::string modifier_glyphs(uint32_t modifier_flags);
// The key as a glyph or short name: "A", "F5", "Space", "⎋".
std::string key_glyph(uint32_t key_code);
std::string shortcut_glyphs(const shortcut& keys);

// The stored form of a shortcut in the user defaults: the two integers
// "KeyCode" and "ModifierFlags" as "KeyCode=N;ModifierFlags=N". Anything
// else reads as no shortcut.
std::string archived_shortcut(const shortcut& keys);
std::optional<shortcut> unarchived_shortcut(std::string_view stored);

}  // namespace orvane
