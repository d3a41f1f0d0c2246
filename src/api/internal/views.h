// The JSON views of records that API answers carry.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <vector>

#include "release/record.h"
#include "token/token.h"

namespace vira::api::internal {

// The release view, members in the record's field order.
boost::json::object summaryView(const release::Summary& summary);

// One key-value object per token, secrets never included.
boost::json::array tokenViews(const std::vector<token::Token>& tokens);

}  // namespace vira::api::internal
