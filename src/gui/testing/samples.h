// Accounts of every kind, for the gallery programs' pictures: a Microsoft
// account ("u1"), a Google one ("g1", rclone remote "gd") and S3 storage
// ("s3-r"), as the settings file holds them.
#pragma once

#include <vector>

#include "config/config.h"

namespace velmora::gui::testing {

inline std::vector<config::Account> SampleAccounts() {
  return {{.id = "u1", .name = "Ada Lovelace", .email = "ada@contoso.example", .remote = "tsy-acct-1",
           .kind = "microsoft"},
          {.id = "g1", .name = "Grace Hopper", .email = "grace@gmail.com", .remote = "gd", .kind = "google"},
          {.id = "s3-r", .name = "Company backups", .remote = "r", .kind = "s3",
           .detail = "Wasabi \u00b7 s3.eu-central-1.wasabisys.com \u00b7 eu-central-1 \u00b7 bucket backups"}};
}

}  // namespace velmora::gui::testing
