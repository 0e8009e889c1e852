/*
 * Turns key presses and wheel turns into commands by searching one constant table per desktop
 * convention, and steps page zoom along a fixed ladder. Presses are brought to one spelling before
 * they are compared, so the table rows must already be in that spelling or they can never match.
 * Nothing here keeps state, so the functions can be called in any order.
 */
#include "cmd/dazuvurar/bridge/window_core/keys.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace dz::window {

namespace {

using enum Command;
constexpr unsigned ctrl = mod::control;
constexpr unsigned cmd = mod::command;

// Row order matters where a command has several keys: Ctrl+R stands before F5, so the menu shows
// Ctrl+R for reload.
constexpr KeyBinding linuxBindings[] = {
    {{U'q', ctrl}, quit},
    {{U'n', ctrl}, newWindow},
    {{U'p', ctrl}, print},
    {{U'w', ctrl}, closeWindow},
    {{U'x', ctrl}, cut},
    {{U'c', ctrl}, copy},
    {{U'v', ctrl}, paste},
    {{U'a', ctrl}, selectAll},
    {{U'f', ctrl}, find},
    {{U'g', ctrl}, findNext},
    {{U'g', ctrl | mod::shift}, findPrevious},
    {{U'r', ctrl}, reload},
    {{key::f5, 0}, reload},
    {{U'+', ctrl}, zoomIn},
    {{U'=', ctrl}, zoomIn},
    {{U'-', ctrl}, zoomOut},
    {{U'0', ctrl}, actualSize},
    {{key::f11, 0}, toggleFullScreen},
    {{key::left, mod::alt}, back},
    {{key::right, mod::alt}, forward},
    {{U'd', ctrl}, addBookmark},
};

constexpr KeyBinding macBindings[] = {
    {{U'q', cmd}, quit},
    {{U'n', cmd}, newWindow},
    {{U'p', cmd}, print},
    {{U'w', cmd}, closeWindow},
    {{U'x', cmd}, cut},
    {{U'c', cmd}, copy},
    {{U'v', cmd}, paste},
    {{U'a', cmd}, selectAll},
    {{U'f', cmd}, find},
    {{U'g', cmd}, findNext},
    {{U'g', cmd | mod::shift}, findPrevious},
    {{U'r', cmd}, reload},
    {{U'+', cmd}, zoomIn},
    {{U'=', cmd}, zoomIn},
    {{U'-', cmd}, zoomOut},
    {{U'0', cmd}, actualSize},
    {{U'f', cmd | ctrl}, toggleFullScreen},
    {{U'[', cmd}, back},
    {{U']', cmd}, forward},
    {{U'd', cmd}, addBookmark},
};

// Levels closer than this count as the same, so a saved 1.1 that reads back as 1.1000000000000001
// still steps to 1.25.
constexpr double sameLevel = 1e-6;

}  // namespace

// The span views a constant array of static lifetime, so callers may keep it.
std::span<const KeyBinding> keyBindings(Convention convention) {
  if (convention == Convention::macOS) return macBindings;
  return linuxBindings;
}

KeyPress normalised(KeyPress press) {
  if (press.key >= U'A' && press.key <= U'Z') {
    press.key += U'a' - U'A';
    press.modifiers |= mod::shift;
  } else if (press.key >= 0x20 && press.key < 0xF700 && !(press.key >= U'a' && press.key <= U'z')) {
    // Enter and Escape lie below 0x20 and the arrow and function keys from 0xF700 up, so they keep
    // shift; findFieldCommand needs that to tell Shift+Enter from Enter.
    press.modifiers &= ~mod::shift;
  }
  return press;
}

std::optional<Command> boundCommand(Convention convention, KeyPress press) {
  press = normalised(press);
  for (const KeyBinding& b : keyBindings(convention)) {
    // Modifiers must match exactly: Ctrl+Alt+Q finds no row.
    if (b.press == press) return b.command;
  }
  return std::nullopt;
}

std::optional<KeyPress> menuShortcut(Convention convention, Command command) {
  for (const KeyBinding& b : keyBindings(convention)) {
    if (b.command == command) return b.press;
  }
  return std::nullopt;
}

std::optional<Command> findFieldCommand(KeyPress press) {
  press = normalised(press);
  if (press == KeyPress{key::enter, 0}) return findNext;
  if (press == KeyPress{key::enter, mod::shift}) return findPrevious;
  if (press == KeyPress{key::escape, 0}) return closeFind;
  return std::nullopt;
}

std::optional<Command> wheelCommand(Convention convention, double deltaY, unsigned modifiers) {
  const unsigned zoomModifier = convention == Convention::macOS ? mod::command : mod::control;
  // Comparing the whole mask leaves Ctrl+Shift with the wheel to the page.
  if (modifiers != zoomModifier || deltaY == 0 || !std::isfinite(deltaY)) return std::nullopt;
  return deltaY < 0 ? zoomIn : zoomOut;
}

double zoomedIn(double level) {
  for (double l : zoomLevels) {
    // From 1.2 this gives 1.25; at 3.0 or above no level qualifies and the top is returned.
    if (l > level + sameLevel) return l;
  }
  return std::end(zoomLevels)[-1];
}

double zoomedOut(double level) {
  for (auto it = std::rbegin(zoomLevels); it != std::rend(zoomLevels); ++it) {
    if (*it < level - sameLevel) return *it;
  }
  return zoomLevels[0];
}

double restoredZoom(std::optional<double> saved) {
  // NaN has to be caught here, since clamp would hand it back unchanged. A saved 1.3 stays 1.3,
  // while 0.2 becomes 0.5.
  if (!saved || !std::isfinite(*saved) || *saved <= 0) return 1.0;
  return std::clamp(*saved, zoomLevels[0], std::end(zoomLevels)[-1]);
}

}  // namespace dz::window
