/*
 * Builds a text field around either an entry or a text view, chosen once in the constructor.
 * Exactly one of `entry_` and `textView_` is set afterwards, and the accessors branch on `entry_`.
 * The inner widget's change signal refreshes the counter and, for the text view, also the hint and
 * the length limit, so typing and setText() take the same path. The child widgets are managed by
 * their containers; the pointers kept here do not own them.
 */
#include "app/widgets/adaptive_dialogs/dialog_text_field.hpp"

#include <glib.h>
#include <atkmm/object.h>
#include <gtkmm/frame.h>
#include <gtkmm/overlay.h>

namespace tandrel::app {
namespace {

Gtk::Label* smallLabel(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->get_style_context()->add_class("caption");
  return label;
}

}  // namespace

DialogTextField::DialogTextField(const DialogTextFieldOptions& options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4), maxLength_(options.maxLength) {
  get_style_context()->add_class("dialog-text-field");
  if (options.labelText) pack_start(*smallLabel(*options.labelText), false, false);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  if (options.prefixText) row->pack_start(*Gtk::make_managed<Gtk::Label>(*options.prefixText), false, false);
  // Without a maximum the field is multi-line and grows with its content;
  // obscured characters only ever stand on one line.
  const bool multiline = !options.obscureText && (options.keyboardType
                                                      ? options.keyboardType == KeyboardType::multiline
                                                      : options.maxLines != 1);
  // A given keyboardType decides alone: `number` with maxLines 5 still makes an entry. Without
  // one, an absent maxLines differs from 1 and makes a text view. obscureText overrides both.
  if (multiline) {
    textView_ = Gtk::make_managed<Gtk::TextView>();
    textView_->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    textView_->set_editable(!options.readOnly);
    // Tab moves the focus on instead of typing a tab, so the keyboard can leave the field.
    textView_->set_accepts_tab(false);
    // The change handler is not connected yet, so the end of the constructor brings the hint and
    // counter up to date.
    textView_->get_buffer()->set_text(options.initialText);
    // A minimum of 24 pixels a line: minLines 3 gives 72, none gives 24.
    textView_->set_size_request(-1, 24 * options.minLines.value_or(1));
    auto* stack = Gtk::make_managed<Gtk::Overlay>();
    stack->add(*textView_);
    if (options.hintText) {
      // A text view has no placeholder: the hint lies over it while it is empty.
      hint_ = Gtk::make_managed<Gtk::Label>(*options.hintText);
      hint_->set_xalign(0);
      hint_->set_halign(Gtk::ALIGN_START);
      hint_->set_valign(Gtk::ALIGN_START);
      hint_->set_ellipsize(Pango::ELLIPSIZE_END);
      hint_->get_style_context()->add_class("dim-label");
      hint_->get_style_context()->add_class("field-hint");
      // Keeps show_all(), here or on an enclosing container, from laying the hint over existing
      // text; updateHint() alone decides.
      hint_->set_no_show_all(true);
      stack->add_overlay(*hint_);
      // Clicks on the hint reach the text view below it.
      stack->set_overlay_pass_through(*hint_, true);
    }
    textView_->get_buffer()->signal_changed().connect([this] {
      // The limit counts characters, as the counter does.
      if (maxLength_) {
        auto buffer = textView_->get_buffer();
        if (static_cast<int>(buffer->get_char_count()) > *maxLength_) {
          // With a limit of 5 and 8 characters in the buffer, this removes offsets 5 to 8, so the
          // end is lost even if the new text went in earlier. Erasing emits the change signal
          // again, but the nested run finds the count at the limit and stops there.
          buffer->erase(buffer->get_iter_at_offset(*maxLength_), buffer->end());
        }
      }
      updateHint();
      updateCounter();
    });
    auto* frame = Gtk::make_managed<Gtk::Frame>();
    frame->set_shadow_type(Gtk::SHADOW_NONE);
    frame->get_style_context()->add_class("outlined-field");
    frame->add(*stack);
    row->pack_start(*frame, true, true);
  } else {
    entry_ = Gtk::make_managed<Gtk::Entry>();
    entry_->get_style_context()->add_class("outlined-field");
    entry_->set_text(options.initialText);
    entry_->set_editable(!options.readOnly);
    entry_->set_activates_default(true);
    if (options.hintText) entry_->set_placeholder_text(*options.hintText);
    // The entry enforces the limit itself, so its change handler only has the counter to update.
    if (options.maxLength) entry_->set_max_length(*options.maxLength);
    if (options.obscureText) {
      entry_->set_visibility(false);
      entry_->set_invisible_char(U'•');
      entry_->set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
    } else if (options.keyboardType == KeyboardType::number) {
      // The purpose is a hint to input methods, not a filter: letters can still be typed into a
      // number field.
      entry_->set_input_purpose(Gtk::INPUT_PURPOSE_NUMBER);
    } else if (options.keyboardType == KeyboardType::emailAddress) {
      entry_->set_input_purpose(Gtk::INPUT_PURPOSE_EMAIL);
    } else if (options.keyboardType == KeyboardType::url) {
      entry_->set_input_purpose(Gtk::INPUT_PURPOSE_URL);
    }
    entry_->signal_changed().connect([this] { updateCounter(); });
    row->pack_start(*entry_, true, true);
  }
  // Screen readers name the field by its label, else by its hint.
  if (auto name = options.labelText ? options.labelText : options.hintText) {
    input().get_accessible()->set_name(*name);
  }
  if (options.suffixText) row->pack_start(*Gtk::make_managed<Gtk::Label>(*options.suffixText), false, false);
  pack_start(*row, false, false);
  auto* bottom = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  error_ = smallLabel("");
  error_->get_style_context()->add_class("error");
  error_->set_line_wrap(true);
  // Only setErrorText() may show this label, because errorText() reads its visibility as the sign
  // that there is an error.
  error_->set_no_show_all(true);
  bottom->pack_start(*error_, true, true);
  if (options.counterText || options.maxLength) {
    counter_ = smallLabel(options.counterText.value_or(""));
    counter_->set_xalign(1);
    bottom->pack_end(*counter_, false, false);
  }
  pack_start(*bottom, false, false);
  show_all();
  updateHint();
  setErrorText(options.errorText);
  // A given counterText stands at first. If there is a maxLength too, the first change replaces it
  // with the count; without one updateCounter() returns early and the text stays.
  if (!options.counterText) updateCounter();
}

std::string DialogTextField::text() const {
  if (entry_) return entry_->get_text();
  return textView_->get_buffer()->get_text();
}

// Text beyond maxLength_ is cut here as well, by the entry or by the buffer's change handler.
void DialogTextField::setText(const std::string& text) {
  if (entry_) {
    entry_->set_text(text);
  } else {
    textView_->get_buffer()->set_text(text);
  }
}

void DialogTextField::setErrorText(const std::optional<std::string>& text) {
  error_->set_text(text.value_or(""));
  // An empty string still counts as an error and shows an empty line; only an absent text hides
  // it.
  error_->set_visible(text.has_value());
}

std::optional<std::string> DialogTextField::errorText() const {
  if (!error_->get_visible()) return std::nullopt;
  return error_->get_text();
}

Gtk::Widget& DialogTextField::input() {
  if (entry_) return *entry_;
  return *textView_;
}

void DialogTextField::updateHint() {
  // hint_ is created only along with the text view, so textView_ is set here.
  if (hint_) hint_->set_visible(textView_->get_buffer()->size() == 0);
}

bool DialogTextField::showsHint() const {
  if (entry_) return entry_->get_text().empty() && !entry_->get_placeholder_text().empty();
  return hint_ && hint_->get_visible();
}

void DialogTextField::updateCounter() {
  if (!counter_ || !maxLength_) return;
  const auto value = text();
  // Counts characters, not bytes: "né" takes 3 bytes in UTF-8 but shows as 2/10 with a limit of
  // 10.
  const auto length = g_utf8_strlen(value.c_str(), static_cast<gssize>(value.size()));
  counter_->set_text(std::to_string(length) + "/" + std::to_string(*maxLength_));
}

}  // namespace tandrel::app
