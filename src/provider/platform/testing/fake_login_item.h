// A login item for tests: the status it is set to, and the calls it saw.
#pragma once

#include "provider/platform/login_item.h"

namespace velmora::provider::platform {

class FakeLoginItem : public LoginItem {
 public:
  Error Register() override {
    if (fail) return fail;
    status = LoginStatus::kEnabled;
    return {};
  }
  Error Unregister() override {
    if (fail) return fail;
    status = LoginStatus::kNotRegistered;
    return {};
  }
  LoginStatus Status() override { return status; }

  LoginStatus status = LoginStatus::kNotRegistered;
  Error fail;  // when set, Register and Unregister fail with it
};

}  // namespace velmora::provider::platform
