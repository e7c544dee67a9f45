/*
 * Gathers the texts of labels that Qt would render as markup. The root is tested separately
 * because findChildren returns only descendants.
 */
#include "gui/testing/markup.h"

#include <QLabel>
#include <QTextDocument>

namespace velmora::gui {

std::vector<std::string> MarkupLabels(const QWidget* root, const QStringList& links) {
  QList<const QLabel*> labels;
  if (auto* l = qobject_cast<const QLabel*>(root)) labels << l;
  for (const QLabel* l : root->findChildren<QLabel*>()) labels << l;
  std::vector<std::string> out;
  for (const QLabel* l : labels) {
    if (links.contains(l->objectName())) continue;
    // Automatic text is judged by Qt's own guess, the one the label uses.
    const bool rich = l->textFormat() == Qt::RichText ||
                      (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
    if (rich) out.push_back(l->text().toStdString());
  }
  return out;
}

}  // namespace velmora::gui
