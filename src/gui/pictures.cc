#include "gui/pictures.h"

namespace velmora::gui {

QImage ToQImage(const branding::Picture& pic) {
  if (pic.empty()) return {};
  return QImage(pic.data(), pic.width(), pic.height(), static_cast<qsizetype>(pic.stride()),
                QImage::Format_RGBA8888_Premultiplied)
      .copy();
}

}  // namespace velmora::gui
