#pragma once
// Every record of GitHub's REST answers under one include: commits, issues,
// users, releases and contributor statistics. The answer wrapper, the commit
// search state and the Projects V2 records come from their own headers.

#include "github/responses/commit.hpp"
#include "github/responses/contributor.hpp"
#include "github/responses/issue.hpp"
#include "github/responses/release.hpp"
#include "github/responses/user.hpp"
