#pragma once

#include "web/context.h"

namespace web {

// Catches anything a later layer or handler throws: the request ends with 500 and an empty
// body, the error and a stack trace go to standard error, and the server keeps serving.
void recovery(Context& c);

// Sets the cross-origin headers on every answer and ends OPTIONS requests with 204.
void cors(Context& c);

}  // namespace web
