// JPEG through libjpeg(-turbo). libjpeg reports a fatal error by calling
// error_exit, which must not return; ours jumps back to RunJpeg's setjmp. The
// jump crosses only libjpeg's C frames and RunJpeg, which owns no object with
// a destructor and keeps all of its state in the JpegJob it is given; the
// caller then releases libjpeg's memory with jpeg_destroy_decompress.
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "image/codec.h"

namespace velmora::image {
namespace {

// A progressive file may hold any number of scans, each a pass over the whole
// picture; real files use a dozen. More than this is an attack on CPU time.
constexpr int kMaxScans = 500;
// libjpeg's own working memory (coefficient buffers of progressive files).
constexpr long kMaxWorkingMemory = 512L << 20;

struct JpegJob {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool created;
  bool too_large;
  bool no_memory;
  const unsigned char* data;
  unsigned long size;
  unsigned width, height;
  bool cmyk;
  Image* out;
};

JpegJob* JobOf(j_common_ptr c) { return static_cast<JpegJob*>(c->client_data); }

[[noreturn]] void Fail(JpegJob* job) { std::longjmp(job->jump, 1); }

void OnError(j_common_ptr c) {
  JpegJob* job = JobOf(c);
  c->err->format_message(c, job->message);
  Fail(job);
}

// Warnings are dropped, except those of data that ends early (the file, or
// the coded data before a marker): libjpeg would fill the rest of the picture
// with grey and call it a success.
void OnMessage(j_common_ptr c, int level) {
  if (level == -1 && (c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER)) OnError(c);
}

void OnProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    JpegJob* job = JobOf(c);
    std::snprintf(job->message, sizeof job->message, "more than %d scans", kMaxScans);
    Fail(job);
  }
}

bool Allocate(JpegJob* job) noexcept {
  try {
    *job->out = Image(static_cast<int>(job->width), static_cast<int>(job->height));
    return true;
  } catch (...) {
    return false;
  }
}

// Decodes job->data into *job->out. Returns true on success; on failure the
// reason is in job->message or one of the flags.
bool RunJpeg(JpegJob* job) {
  if (setjmp(job->jump)) return false;
  jpeg_create_decompress(&job->cinfo);  // keeps err and client_data
  job->created = true;
  job->cinfo.progress = &job->progress;
  job->cinfo.mem->max_memory_to_use = kMaxWorkingMemory;
  jpeg_mem_src(&job->cinfo, job->data, job->size);
  jpeg_read_header(&job->cinfo, TRUE);
  job->width = job->cinfo.image_width;
  job->height = job->cinfo.image_height;
  if (CheckSize("jpeg", job->width, job->height)) {
    job->too_large = true;
    return false;
  }
  J_COLOR_SPACE space = job->cinfo.jpeg_color_space;
  job->cmyk = space == JCS_CMYK || space == JCS_YCCK;
  job->cinfo.out_color_space = job->cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&job->cinfo);
  if (job->cinfo.output_components != 4 || job->cinfo.output_width != job->width ||
      job->cinfo.output_height != job->height) {
    std::snprintf(job->message, sizeof job->message, "unsupported colour layout");
    return false;
  }
  if (!Allocate(job)) {
    job->no_memory = true;
    return false;
  }
  while (job->cinfo.output_scanline < job->cinfo.output_height) {
    JSAMPROW row = job->out->Row(static_cast<int>(job->cinfo.output_scanline));
    jpeg_read_scanlines(&job->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&job->cinfo);
  return true;
}

// CMYK as Adobe writes it (inverted) or plain, to RGBA in place.
void CmykToRgba(Image& img, bool inverted) {
  auto pix = img.Pix();
  for (size_t i = 0; i + 3 < pix.size(); i += 4) {
    unsigned c = pix[i], m = pix[i + 1], y = pix[i + 2], k = pix[i + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    pix[i] = static_cast<uint8_t>((c * k + 127) / 255);
    pix[i + 1] = static_cast<uint8_t>((m * k + 127) / 255);
    pix[i + 2] = static_cast<uint8_t>((y * k + 127) / 255);
    pix[i + 3] = 255;
  }
}

}  // namespace

Result<Image> DecodeJPEG(std::string_view data) {
  if (data.empty()) return Errorf("jpeg: empty file: {}", ErrInvalid);
  Image out;
  std::unique_ptr<JpegJob> job;
  try {
    job = std::make_unique<JpegJob>();  // zeroed
  } catch (const std::bad_alloc&) {
    return Error::New("jpeg: out of memory");
  }
  job->cinfo.client_data = job.get();
  job->cinfo.err = jpeg_std_error(&job->err);
  job->err.error_exit = OnError;
  job->err.emit_message = OnMessage;
  job->progress.progress_monitor = OnProgress;
  job->data = reinterpret_cast<const unsigned char*>(data.data());
  job->size = static_cast<unsigned long>(data.size());
  job->out = &out;

  const bool ok = RunJpeg(job.get());
  const bool adobe = job->created && job->cinfo.saw_Adobe_marker;
  if (job->created) jpeg_destroy_decompress(&job->cinfo);
  if (job->too_large) return CheckSize("jpeg", job->width, job->height);
  if (job->no_memory) return Error::New("jpeg: out of memory");
  if (!ok) return Errorf("jpeg: {}", job->message[0] ? job->message : "invalid file");
  if (job->cmyk) CmykToRgba(out, adobe);
  return out;
}

}  // namespace velmora::image
