// Rows of a float64 table as CSV text, in blocks, on threads: plain C++
// that knows nothing of Python.
//
// A value is the shortest text that reads back to the same double
// (std::to_chars without a format: "0.1", "100", "-0", "1e+20", "5e-324",
// "inf", "-inf"); NaN is an empty field, except that a row of one field
// writes it as "" (an empty line would read back as no row at all, as
// Python's csv module also has it). Fields are separated by "," and rows end
// in "\n". An optional first column of time stamps (int64 milliseconds since
// 1970) is written as numpy's datetime64[ms] text with a blank for the "T"
// and without a ".000": "2021-06-01 00:00:00", "2021-06-01 00:00:00.250";
// the smallest int64 is "NaT". With offsets (int64 milliseconds east of UTC,
// whole seconds, less than a day, one per row) a stamp is an instant written
// as its wall-clock time in that offset, followed by the offset:
// "2024-10-27 02:30:00+02:00", "1890-01-01 00:00:00+00:53:28"; an instant
// whose wall-clock time would leave int64 is written at "+00:00".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace csvtext {

// One column: element i at base + i * stride bytes (any stride, any
// alignment; values are copied out byte by byte).
struct Column {
    const unsigned char* base = nullptr;
    std::ptrdiff_t stride = 0;
};

struct Table {
    std::size_t rows = 0;
    bool has_stamps = false;
    Column stamps;               // int64, when has_stamps
    bool has_offsets = false;    // only with has_stamps
    Column offsets;              // int64, when has_offsets
    std::vector<Column> values;  // float64
};

// The most bytes one row of `table` takes, its line end included; 0 when
// that does not fit in a std::size_t.
std::size_t row_bound(const Table& table) noexcept;

// One block of rows to format: rows [begin, end) into `out`, which holds at
// least (end - begin) * row_bound(table) bytes; `size` gets the bytes written.
// Whether `ms` can be the offset of a stamp: whole seconds, less than a day.
bool valid_offset(std::int64_t ms) noexcept;

struct Block {
    std::size_t begin = 0;
    std::size_t end = 0;
    char* out = nullptr;
    std::size_t size = 0;
};

// Formats rows [begin, end) of `table` into `out`; returns the bytes written.
std::size_t format_rows(const Table& table, std::size_t begin, std::size_t end,
                        char* out) noexcept;

// Formats every block on up to `threads` threads. A block's text depends on
// its rows alone, so the bytes are the same whatever the thread count.
void format_blocks(const Table& table, std::vector<Block>& blocks, unsigned threads);

// A round of blocks being formatted: `threads - 1` helper threads start on
// it at once, and the caller, free meanwhile for other work (handing the
// previous round to the file), joins in with finish(), formatting what is
// left, and returns when every block is done. A helper that cannot be
// started leaves its share to the others. Destroyed unfinished, it gives
// the round up: the helpers stop after their current block.
class Formatting {
public:
    Formatting(const Table& table, std::vector<Block>& blocks, unsigned threads);
    Formatting(const Formatting&) = delete;
    Formatting& operator=(const Formatting&) = delete;
    ~Formatting();
    void finish() noexcept;

private:
    void work() noexcept;
    void join() noexcept;
    const Table& table_;
    std::vector<Block>& blocks_;
    std::atomic<std::size_t> next_{0};
    std::vector<std::thread> helpers_;
};

}  // namespace csvtext
