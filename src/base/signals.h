// Ending work when the process is asked to stop (SIGINT, SIGTERM).
#pragma once

#include <functional>
#include <initializer_list>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace velmora {

// A context that ends (ErrCanceled) when the process receives one of
// `signals`, when `parent` ends, or when the returned stop function is called
// Until stop, those signals no longer end the
// process; stop puts their earlier handling back and may be called more than
// once. One such context at a time: a second call before stop fails.
Result<std::pair<Context, CancelFunc>> NotifyContext(const Context& parent, std::initializer_list<int> signals);
// The same; every signal after the first also calls `later` on the watch's
// own thread (a second Ctrl-C that means "stop now").
Result<std::pair<Context, CancelFunc>> NotifyContext(const Context& parent, std::initializer_list<int> signals,
                                                     std::function<void()> later);

}  // namespace velmora
