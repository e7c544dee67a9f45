// A check that outside text is shown as it is.
#pragma once

#include <QStringList>
#include <QWidget>
#include <string>
#include <vector>

namespace velmora::gui {

// The texts of the labels at and below `root` that Qt would read as markup
// (rich text, or automatic text that looks like it), our own links (the
// labels named in `links`) left out. Empty when every text shows as typed.
std::vector<std::string> MarkupLabels(const QWidget* root, const QStringList& links = {"guide", "credits"});

}  // namespace velmora::gui
