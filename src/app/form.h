// A dialog of entries that stays open until its logic is content with them,
// so a refused or failed attempt keeps what was typed.
#pragma once

#include <string>

namespace velmora::app {

// The open dialog, as its logic answers it (UI thread only). Once the dialog
// is gone every call does nothing.
class FormAnswer {
 public:
  virtual ~FormAnswer() = default;
  // Work on the entries runs: the confirming button off, `text` shown.
  virtual void Busy(const std::string& text) = 0;
  // Refused or failed: the entries stay, `message` is shown beside the entry
  // labelled `field` (empty: under the form) and the buttons work again.
  virtual void Problem(const std::string& field, const std::string& message) = 0;
  // Done: the dialog closes.
  virtual void Close() = 0;
};

}  // namespace velmora::app
