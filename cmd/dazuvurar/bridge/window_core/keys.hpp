// The document window's keyboard shortcuts under each desktop's conventions, free of any toolkit:
// the shells translate their key events into KeyPress and ask which command a press means.
#pragma once

#include "cmd/dazuvurar/bridge/window_core/window_system.hpp"

#include <optional>
#include <span>

namespace dz::window {

// A key is the Unicode character it types; keys that type none use the private-use code points
// that AppKit gives them (NSLeftArrowFunctionKey and the like), so the macOS shell can take them
// as they are for its key equivalents.
namespace key {
inline constexpr char32_t enter = U'\r';
inline constexpr char32_t escape = 0x1B;
inline constexpr char32_t left = 0xF702;
inline constexpr char32_t right = 0xF703;
inline constexpr char32_t f5 = 0xF708;
inline constexpr char32_t f11 = 0xF70E;
}  // namespace key

// Modifier bits. `command` is the macOS Command key (a Linux shell passes Super as it); `control`
// is the Control key on both.
namespace mod {
inline constexpr unsigned shift = 1;
inline constexpr unsigned control = 2;
inline constexpr unsigned alt = 4;  // Option on macOS
inline constexpr unsigned command = 8;
}  // namespace mod

enum class Convention { linuxDesktop, macOS };

#ifdef __APPLE__
inline constexpr Convention nativeConvention = Convention::macOS;
#else
inline constexpr Convention nativeConvention = Convention::linuxDesktop;
#endif

struct KeyBinding {
  KeyPress press;  // as `normalised` spells it
  Command command;
};

// Every fixed binding of a convention. The first binding of a command is the one its menu item
// shows; later ones are alternatives. Escape is not among them: what it does depends on the window.
std::span<const KeyBinding> keyBindings(Convention convention);

// A press as the bindings spell it: a letter in lower case, its shift kept as a modifier; any
// other character without shift, which only chose the character (Ctrl+Shift+= is Ctrl++).
KeyPress normalised(KeyPress press);

// The command of a fixed binding for `press`, if there is one.
std::optional<Command> boundCommand(Convention convention, KeyPress press);

// The shortcut that the menu item of `command` shows, if the command has one.
std::optional<KeyPress> menuShortcut(Convention convention, Command command);

// The keys of the find field, the same everywhere: Enter finds the next match, Shift+Enter the
// previous one, Escape closes the find bar.
std::optional<Command> findFieldCommand(KeyPress press);

// The wheel with the zoom modifier held (Control; Command on macOS) zooms a step per notch: away
// from the reader (deltaY < 0) in, towards the reader out. Any other wheel is the page's.
std::optional<Command> wheelCommand(Convention convention, double deltaY, unsigned modifiers);

// Page zoom: a ladder of levels from 50 % to 300 %, as browsers step; 1 is the page's own size.
inline constexpr double zoomLevels[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// The next level up (or down) the ladder from `level`, which need not lie on it; the ends hold.
double zoomedIn(double level);
double zoomedOut(double level);
// A saved level made safe to apply: none, not finite or not positive gives 1; others are kept
// within the ladder's ends.
double restoredZoom(std::optional<double> saved);

}  // namespace dz::window
