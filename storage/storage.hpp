#pragma once

// The storage client: settings from the environment, the client of the bucket dorv, the
// publication of a list of paths through it, and the errors its requests raise.
#include "storage/bucket_client.hpp"
#include "storage/errors.hpp"
#include "storage/progress.hpp"
#include "storage/publication.hpp"
#include "storage/settings.hpp"
