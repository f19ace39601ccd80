#pragma once
// How the service's answers become ApiError values with the texts users see.

#include <QString>

#include "app/errors/errors.h"
#include "app/model/json.h"

namespace quillon {

// The error for an answer with status 400 or more; body is its (object) body.
ApiError apiErrorFor(const QString& path, int status, const Json& body);

ApiError accountChanged();

}  // namespace quillon
