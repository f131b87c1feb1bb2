#pragma once
// Output capture: the outputs of an execute request made for a notebook cell are written into
// that cell of the notebook the kernel is bound to, whoever asked for the execution.
#include <string_view>

#include "kernels/session.hpp"

namespace tolvar::watch {
struct NbIndex;
}

namespace tolvar::mux {

// Whether iopub messages of this type can change the cell of their execute request.
[[nodiscard]] bool is_captured(std::string_view msg_type);

// Writes one iopub message of an execute request made for cell `cell_id` into a held notebook:
// execute_input resets the cell's outputs and sets its execution count, clear_output empties
// them (with the cell's next output when "wait" is true), and display data, results, streams
// and errors are appended; a stream joins a last stream of the same name. An
// update_display_data replaces every output of its display id, in any code cell of the
// notebook, and adds none. Only code cells take outputs. Whether the message changed the
// notebook, which leaves it dirty. The caller holds the
// watcher's map lock.
bool apply_output(watch::NbIndex& held, std::string_view cell_id, const session::Msg& msg);

}  // namespace tolvar::mux
