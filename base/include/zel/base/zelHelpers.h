// All helper headers of the base layer in one include.
#pragma once

#include "zel/base/zelEncoding.h"
#include "zel/base/zelHTTPHead.h"
#include "zel/base/zelHash.h"
#include "zel/base/zelStrings.h"
#include "zel/base/zelTime.h"
#include "zel/base/zelTypes.h"
#include "zel/base/zelURL.h"
