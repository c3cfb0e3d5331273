#pragma once
// The application icon: a 32 x 32 RGBA PNG, an up arrow in cyan (#22D3EE) on an opaque #080D19 square. The build
// draws it from packaging/icon/com.halvora.ui.svg (target halvora_icon) and embeds the bytes here; the window
// and the tray show it, and the package installs the same PNG and SVG into the icon theme.
#include <span>
#include <string_view>

namespace tervik::client {

/// The name the icon has in the icon theme and as the tray's image.
inline constexpr std::string_view kAppIconName = "com.halvora.ui";

/// The PNG's bytes; defined by the generated source.
[[nodiscard]] std::span<const unsigned char> app_icon_png() noexcept;

}  // namespace tervik::client
