#pragma once

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>

namespace orvane::server::test {

namespace json = boost::json;

// A design as the editor publishes it on a live connection: {"project": the program's native
// project form} with `lamps` lamps in lines of 500, each lamp with its place on the grid, size,
// cell, colour and label, not yet wired to controllers. 13,000 lamps come to a little under the
// 2 MiB a publication may hold.
json::object liveSyncProject(std::size_t lamps);

// One edit of such a design, as a person makes them one after another: a run of 200 lamps
// recoloured and one line moved a grid step, both chosen by `edit`.
void editLiveSyncProject(json::object& document, std::int64_t edit);

} // namespace orvane::server::test
