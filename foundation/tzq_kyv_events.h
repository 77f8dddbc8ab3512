// The event types that every worker shares: a handler bound by the owner
// before the worker's thread starts, called on the worker's thread.
#pragma once

#include <functional>
#include <string>

using TKyvEventNotify = std::function<void()>;
using TKyvEventError = std::function<void(const std::u16string& aText)>;
using TKyvEventInfo = std::function<void(const std::u16string& aText)>;
using TKyvEventDebug = std::function<void(const std::u16string& aText)>;
using TKyvEventWarningText = std::function<void(const std::u16string& aText)>;
using TKyvEventText = std::function<void(const std::u16string& aText)>;
