// The async run time and its channels, in one include (see base/README.md).
#pragma once

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/async/watch.hpp"
