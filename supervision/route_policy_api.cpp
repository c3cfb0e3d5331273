#include "supervision/route_policy_api.hpp"
