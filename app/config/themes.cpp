/*
 * Turns one seed colour into a complete theme and writes that theme out as GTK CSS. buildTheme
 * derives the colour scheme from the seed and picks the component colours and column-mode sizes
 * from it; styleSheet then only formats what the Theme holds, so both must work from the same
 * Theme fields. Scheme roles become named colours that most rules refer to with @, while colours
 * computed outside the scheme are written as literal values. BubbleColorTheme works on the
 * finished theme and is called while the sheet is written. Neither step changes any stored
 * setting.
 */
#include "app/config/themes.hpp"

#include <cstdio>

#include "app/config/setting_keys.hpp"

namespace tandrel::app {
namespace {

// "rgba(r,g,b,a)" with alpha as a fraction: GTK 3 reads no #AARRGGBB.
std::string css(Argb argb) {
  // Large enough for the longest result, which is under 30 characters. An opaque 0xFF5625BA
  // becomes "rgba(86,37,186,1)".
  char text[48];
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.3g)", (argb >> 16) & 0xFF, (argb >> 8) & 0xFF,
                argb & 0xFF, ((argb >> 24) & 0xFF) / 255.0);
  return text;
}

// The shift binds tighter than the |, so alpha lands in the top byte: 0xFF112233 with 128 gives
// 0x80112233. `alpha` has to be within 0 to 255, as higher bits are shifted out.
Argb withAlpha(Argb argb, std::uint32_t alpha) { return (argb & 0x00FFFFFF) | alpha << 24; }

}  // namespace

Color QuorvelThemes::defaultSeed() {
  const auto& setting = AppSettings::colorSchemeSeedInt;
  // Checks for the store first, because value() without one would log an error for what is a
  // normal case here: building a theme before the settings are loaded.
  const std::int64_t value = AppSettings::store() ? setting.value() : setting.defaultValue();
  // Keeps the low 32 bits, which hold the whole colour.
  return Color::fromArgb(static_cast<std::uint32_t>(value));
}

Theme QuorvelThemes::buildTheme(Brightness brightness, std::optional<Color> seed, bool columnMode) {
  Theme theme;
  theme.brightness = brightness;
  theme.columnMode = columnMode;
  // The argument of value_or is evaluated in any case, so defaultSeed runs even when a seed is
  // given.
  theme.scheme = color::rainbowScheme(hexValue(seed.value_or(defaultSeed())), brightness);
  const auto& s = theme.scheme;
  // The dark theme takes a stronger step away from the surface, the light one a weaker step.
  theme.dividerColor = brightness == Brightness::dark ? s.surfaceContainerHighest : s.surfaceContainer;
  // 128 of 255 is about half opaque, so the selected content stays visible through the highlight.
  theme.selectionColor = withAlpha(s.onSurface, 128);
  theme.selectionHandleColor = s.secondary;
  theme.chipBackground = s.surfaceContainer;
  // Outside column mode these fields keep the defaults from Theme: an app bar 56 high, with
  // neither a background nor a snack bar width.
  if (columnMode) {
    theme.appBarBackground = s.surface;
    theme.appBarHeight = 72;
    theme.appBarActionsPadding = 16;
    theme.snackBarWidth = 570;
    theme.snackBarCloseButton = true;
  }
  theme.outlinedButtonColor = s.primary;
  theme.progressColor = s.primary;
  theme.refreshBackground = s.primaryContainer;
  theme.elevatedButtonBackground = s.secondaryContainer;
  theme.elevatedButtonForeground = s.onSecondaryContainer;
  return theme;
}

std::string QuorvelThemes::styleSheet(const Theme& theme) {
  std::string out;
  // Each call adds one complete rule or definition. Between rules of equal specificity CSS lets
  // the later one win, so the order of the calls matters.
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  // Takes name and value from the same table through a pointer to member, so a role added to
  // roles() becomes a named colour without a change here.
  for (const auto& role : color::ColorScheme::roles()) {
    line("@define-color " + std::string(role.name) + " " + css(theme.scheme.*role.member) + ";");
  }
  // Names that GTK themes and libadwaita use themselves. Pointing them at scheme roles makes CSS
  // written against those names follow the scheme.
  line("@define-color theme_bg_color @surface;");
  line("@define-color theme_fg_color @onSurface;");
  line("@define-color theme_base_color @surface;");
  line("@define-color theme_text_color @onSurface;");
  line("@define-color theme_selected_bg_color @primary;");
  line("@define-color theme_selected_fg_color @onPrimary;");
  line("@define-color accent_color @primary;");
  line("@define-color accent_bg_color @primary;");
  line("@define-color accent_fg_color @onPrimary;");
  const auto px = [](int value) { return std::to_string(value) + "px"; };
  // Written as a value because the divider is a different role in dark and light, so no single @
  // name fits it.
  line("separator { background-color: " + css(theme.dividerColor) + "; }");
  line("selection, *:selected { background-color: " + css(theme.selectionColor) + "; }");
  line("text selection:focus, entry selection { color: " + css(theme.scheme.onSurface) + "; }");
  line("entry { border: 1px solid @outline; border-radius: " + px(theme.inputCornerRadius) +
       "; padding: " + px(theme.inputPadding) + "; }");
  line("entry:focus { border-color: @primary; }");
  line(".chip { background-color: " + css(theme.chipBackground) + "; border: none; border-radius: " +
       px(theme.chipCornerRadius) + "; }");
  // Without a background the rule sets only the height and leaves the header bar's colour to the
  // toolkit's theme.
  if (theme.appBarBackground) {
    line("headerbar { background: " + css(*theme.appBarBackground) + "; min-height: " +
         px(theme.appBarHeight) + "; padding-left: " + px(theme.appBarActionsPadding) +
         "; padding-right: " + px(theme.appBarActionsPadding) + "; }");
  } else {
    line("headerbar { min-height: " + px(theme.appBarHeight) + "; }");
  }
  line("button.outlined { color: " + css(theme.outlinedButtonColor) + "; border: 1px solid " +
       css(theme.outlinedButtonColor) + "; border-radius: " + px(theme.outlinedButtonCornerRadius) +
       "; background: none; }");
  line("progressbar progress, spinner { color: " + css(theme.progressColor) +
       "; background-color: " + css(theme.progressColor) + "; }");
  // Has to follow the rule above: both have the same specificity, and this one takes back the
  // background that the spinner shares with the progress bar, keeping just its colour.
  line("spinner { background: none; }");
  line(".refresh-indicator { background-color: " + css(theme.refreshBackground) + "; }");
  line("button.elevated { background: " + css(theme.elevatedButtonBackground) + "; color: " +
       css(theme.elevatedButtonForeground) + "; box-shadow: none; padding: " +
       px(theme.elevatedButtonPadding) + "; font-size: " + px(theme.elevatedButtonTextSize) + "; }");
  line(".snackbar { margin: 12px; border-radius: 4px; background-color: @inverseSurface;"
       " color: @inverseOnSurface; }");
  // Adds to the .snackbar rule above. In column mode it gives a minimum of 570px; otherwise no
  // width is set.
  if (theme.snackBarWidth) line(".snackbar { min-width: " + px(*theme.snackBarWidth) + "; }");
  line(".max-width-card { border: 1px solid " + css(theme.dividerColor) +
       "; border-radius: 18px; padding: 16px 0; background-color: @surface; }");
  line(".error { color: @error; }");
  // Dimmed by colour, not by opacity: the toolkit's 55 % falls below the
  // contrast text needs on these surfaces.
  line(".dim-label { opacity: 1; color: @onSurfaceVariant; }");
  // Met rules and successes: green, darker on a light surface.
  line(std::string(".success { color: ") + (theme.brightness == Brightness::dark ? "#81c784" : "#2e7d32") + "; }");
  // An image is painted over the background colour, so one set by the toolkit's theme has to be
  // removed for the colour to show.
  line("button.ink-well { background-image: none; background-color: @surfaceContainer; border: none;"
       " border-radius: 9px; box-shadow: none; }");
  line("button.ink-well:disabled { opacity: 0.5; }");
  line("button.ink-well .secondary, button.ink-well .secondary label { color: @secondary; }");
  // Captions are smaller than body text.
  line("button.ink-well .caption { font-size: 12px; }");
  line("button.destructive label { color: @error; }");
  line("*:link, *:visited, label link { color: @primary; }");
  line(".dialog-text-field .outlined-field { background-color: @surfaceContainer; border: 1px solid " +
       css(theme.dividerColor) + "; border-radius: " + px(theme.inputCornerRadius) + "; }");
  line(".dialog-text-field frame.outlined-field { padding: " + px(theme.inputPadding) + "; }");
  // The frame draws the field's background and border; the text view inside must be transparent or
  // it would cover them with its own.
  line(".dialog-text-field frame.outlined-field textview,"
       " .dialog-text-field frame.outlined-field textview text { background-color: transparent; }");
  line("headerbar.transparent { background: none; border: none; box-shadow: none; }");
  line(".snackbar button { color: @inverseOnSurface; }");
  // The chat list's rows: their colours by class, so a row made before it
  // has a parent reads nothing of its context.
  // Their texts and the header's icons take the scheme's colour too: a
  // dark toolkit theme under a light scheme (or the other way round)
  // would give them its own, unreadable on the scheme's surface.
  line(".chat-list-rows, .chat-list-rows row { background: none; color: @onSurface; }");
  line(".chat-list-header > button { color: @onSurface; }");
  line(".chat-list-item { margin: 0 8px; border-radius: 18px; transition: background-color 200ms; }");
  line(".chat-list-item.active { background-color: @secondaryContainer; }");
  line(".chat-list-item .time { font-size: 11px; }");
  line(".chat-list-item .time.bold { font-weight: 700; }");
  line(".chat-list-item .time.new { color: @primary; }");
  // Comes after .time.new with equal specificity, so a time that carries both classes is shown in
  // the error colour.
  line(".chat-list-item .time.highlight { color: @error; }");
  // The toolkit dims a subtitle by opacity, below the contrast a row's text needs.
  line(".chat-list-item .subtitle { opacity: 1; color: @onSurfaceVariant; }");
  // Wins over the plain .subtitle rule through its additional class, wherever it stands.
  line(".chat-list-item .subtitle.typing { color: @primary; }");
  line(".chat-list-item .subtitle.redacted { text-decoration-line: line-through; }");
  // The radius is larger than half the height of an ordinary entry, so the ends become full half
  // circles; that holds up to a height of 198px.
  line(".chat-list-search { background-color: @secondaryContainer; border: none; border-radius: 99px; }");
  line(".chat-list-search image, .chat-list-search text placeholder { color: @onPrimaryContainer; }");
  line(".chat-list .search-title { font-size: 12px; font-weight: 700; color: @onSurface; }");
  line(".chat-list .empty-notice, .chat-list image.secondary { font-size: 18px; color: @secondary; }");
  // Names the button too, because .snackbar button would otherwise keep it in the colour meant for
  // the inverse surface; the additional class makes this rule the stronger one.
  line(".snackbar.error-container, .snackbar.error-container button { background-color: @errorContainer;"
       " color: @onErrorContainer; }");
  // Windows and the accents of the toolkit's own widgets follow the scheme.
  line(".background { background-color: @surface; color: @onSurface; }");
  line("button.suggested-action { background-image: none; background-color: @primary; color: @onPrimary;"
       " border-color: @primary; }");
  line("switch:checked { background-image: none; background-color: @primary; border-color: @primary; }");
  // Light and dark use different roles for bubbles, so the chosen pair is written as values.
  // Background and text must come from the matching functions to stay readable together.
  line(".bubble.own { background-color: " + css(BubbleColorTheme::bubbleColor(theme)) + "; color: " +
       css(BubbleColorTheme::onBubbleColor(theme)) + "; }");
  line(".bubble.secondary { background-color: " + css(BubbleColorTheme::secondaryBubbleColor(theme)) + "; }");
  // Section headings of settings pages; the level menus of the permissions
  // page tinted by role; the box of a picture that cannot be shown.
  line(".section-heading { font-weight: bold; color: @secondary; }");
  line(".permission-level { border-radius: 9px; padding: 2px 4px; }");
  // alpha() lets the surface show through at a quarter strength, so one fixed tint serves light
  // and dark themes alike.
  line(".permission-level.level-user { background-color: alpha(#4CAF50, 0.25); }");
  line(".permission-level.level-moderator { background-color: alpha(#2196F3, 0.25); }");
  line(".permission-level.level-admin { background-color: alpha(#FF9800, 0.25); }");
  line(".mxc-broken { background-color: @surfaceContainer; color: @onSurfaceVariant; }");
  line("popover.menu button.menu-entry { padding: 6px 12px; border-radius: 6px; }");
  // Colours label and image by name, since a colour set on the button alone would give way to any
  // rule that matches these children directly.
  line("popover.menu button.menu-entry.error label, popover.menu button.menu-entry.error image { color: @error; }");
  // The update banner, the lock screen's PIN and the about dialog's logo.
  line(".update-bar { background-color: @primaryContainer; color: @onPrimaryContainer; }");
  line(".update-bar .heading { font-weight: 600; }");
  line("entry.pin-field { font-size: 40px; }");
  line(".about-logo { border-radius: 64px; }");
  return out;
}

// Must pick its role by the same brightness test as onBubbleColor: primary goes with onPrimary,
// primaryContainer with onPrimaryContainer. Changing one without the other breaks the contrast of
// the text.
Argb BubbleColorTheme::bubbleColor(const Theme& theme) {
  return theme.brightness == Brightness::light ? theme.scheme.primary : theme.scheme.primaryContainer;
}

Argb BubbleColorTheme::onBubbleColor(const Theme& theme) {
  return theme.brightness == Brightness::light ? theme.scheme.onPrimary : theme.scheme.onPrimaryContainer;
}

// Starts from the tertiary role for the brightness and replaces only its saturation, so hue and
// lightness still follow the seed.
Argb BubbleColorTheme::secondaryBubbleColor(const Theme& theme) {
  const Argb base =
      theme.brightness == Brightness::light ? theme.scheme.tertiary : theme.scheme.tertiaryContainer;
  HslColor hsl = HslColor::fromColor(Color::fromArgb(base));
  // A fixed value, not a factor: a base at 0.9 is muted to 0.5 and one at 0.2 is raised to it.
  hsl.saturation = 0.5;
  return hexValue(hsl.toColor());
}

}  // namespace tandrel::app
