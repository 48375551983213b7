// The bus library: the client, its values, messages, codes and helpers.
// The asio adapter of the event loop is in busbridge/asio.h.
#pragma once

#include "busbridge/attr.h"
#include "busbridge/blob.h"
#include "busbridge/client.h"
#include "busbridge/error.h"
#include "busbridge/misc.h"
#include "busbridge/utils.h"
#include "busbridge/version.h"
