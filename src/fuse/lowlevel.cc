#include "fuse/lowlevel.h"

namespace velmora::fuse {

Result<fuse_session*> NewSession(const std::string& program, const std::string& options,
                                 const fuse_lowlevel_ops& ops, void* userdata) {
  std::vector<std::string> argv = {program, "-o", options};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(cargv.size()), cargv.data());
  fuse_session* se = fuse_session_new(&fargs, &ops, sizeof(fuse_lowlevel_ops), userdata);
  fuse_opt_free_args(&fargs);
  if (!se) return Error::New("fuse: cannot start a session");
  return se;
}

Error Mount(fuse_session* se, const std::string& dir) {
  if (fuse_session_mount(se, dir.c_str()) != 0) return Errorf("fuse: cannot mount on {}", dir);
  return {};
}

bool Loop(fuse_session* se, unsigned max_threads) {
  fuse_loop_config* lc = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(lc, max_threads);
  const bool ok = fuse_session_loop_mt(se, lc) == 0;
  fuse_loop_cfg_destroy(lc);
  return ok;
}

DirBuffer::DirBuffer(fuse_req_t req, size_t size, std::function<void(fuse_ino_t)> forget)
    : req_(req), size_(size), buf_(new char[size]), forget_(std::move(forget)) {}

bool DirBuffer::Add(const char* name, const struct stat& st, off_t next) {
  const size_t need = fuse_add_direntry(req_, buf_.get() + used_, size_ - used_, name, &st, next);
  if (need > size_ - used_) return false;
  used_ += need;
  return true;
}

bool DirBuffer::AddPlus(const char* name, const fuse_entry_param& e, off_t next) {
  const size_t need = fuse_add_direntry_plus(req_, buf_.get() + used_, size_ - used_, name, &e, next);
  if (need > size_ - used_) {
    if (e.ino) forget_(e.ino);
    return false;
  }
  if (e.ino) given_.push_back(e.ino);
  used_ += need;
  return true;
}

void DirBuffer::Reply() {
  if (fuse_reply_buf(req_, buf_.get(), used_) != 0) {
    for (fuse_ino_t ino : given_) forget_(ino);
  }
}

}  // namespace velmora::fuse
