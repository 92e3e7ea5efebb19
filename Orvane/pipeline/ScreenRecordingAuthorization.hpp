#pragma once

// The record is shared with the host and the windows.
#include "Orvane/shared/PrivacyAuthorization.hpp"
