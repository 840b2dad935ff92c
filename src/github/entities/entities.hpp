#pragma once
// Every record of GitHub's REST answers under one include: commits, issues,
// users, releases and contributor statistics. The answer wrapper, the commit
// search state and the Projects V2 records come from their own headers.

#include "github/entities/commit.hpp"
#include "github/entities/contributor.hpp"
#include "github/entities/issue.hpp"
#include "github/entities/release.hpp"
#include "github/entities/user.hpp"
