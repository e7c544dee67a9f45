// Pictures from src/branding as Qt images.
#pragma once

#include <QIcon>
#include <QImage>

#include "branding/picture.h"

namespace velmora::gui {

// A copy of the picture in its own premultiplied form
// (QImage::Format_RGBA8888_Premultiplied), so antialiased edges keep their colour.
QImage ToQImage(const branding::Picture& pic);

}  // namespace velmora::gui
