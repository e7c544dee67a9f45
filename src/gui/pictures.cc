/*
 * Wraps the picture's pixels without copying, then deep-copies them so the image outlives `pic`;
 * empty gives a null image.
 */
#include "gui/pictures.h"

namespace velmora::gui {

QImage ToQImage(const branding::Picture& pic) {
  if (pic.empty()) return {};
  return QImage(pic.data(), pic.Width(), pic.Height(), static_cast<qsizetype>(pic.Stride()),
                QImage::Format_RGBA8888_Premultiplied)
      .copy();
}

}  // namespace velmora::gui
