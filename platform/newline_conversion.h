// Newline conversion of text-mode transfers: a stream of text comes in blocks of any size and each
// newline sequence `from` becomes the sequence `to` (LF -> CR LF, CR LF -> LF, CR -> CR LF, ...).
// Both the FTP engine (transfer/ftp_line_ends.h) and the SFTP library (sftp/sftp_transfer.h) convert
// with this one function.
//
// What a caller may rely on:
// - Every `from` becomes `to`; every other byte passes unchanged, in order. No character set is
//   converted.
// - When `to` begins or ends with `from` (LF -> CR LF, CR -> CR LF, CR -> LF CR, LF -> LF CR), a `to`
//   that is already in the data is kept as it is: a file with CR LF sent as LF -> CR LF stays CR LF
//   and never becomes CR CR LF.
// - Bytes at the end of a block that may begin a `from` (or such a `to`) wait in `held` for the next
//   call, so the result does not depend on where the blocks end. The call with `end` set takes them
//   as the end of the data and converts them as they stand (a lone CR stays a lone CR); `held` is
//   empty afterwards and ready for a new stream. An empty block changes nothing.
// - With an empty `from` or `to`, or equal ones, the held bytes and the block go out unchanged.
// - The result is the growth of the data by the conversions: the number of `from` replaced times
//   (`to` length - `from` length). Bytes moving into or out of `held` are not counted in it, so the
//   output of a whole stream is its input length plus the sum of the results.
// Never fails and never throws except for memory; uses no state besides `held`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Appends the converted form of `held` followed by `length` bytes at `data` to `out`. TOut is
// std::string or std::vector<unsigned char>.
template <class TOut>
std::int64_t ConvertNewlineStream(std::string& held, const void* data, std::size_t length, std::string_view from,
                                  std::string_view to, bool end, TOut& out);

extern template std::int64_t ConvertNewlineStream<std::string>(std::string&, const void*, std::size_t,
                                                               std::string_view, std::string_view, bool,
                                                               std::string&);
extern template std::int64_t ConvertNewlineStream<std::vector<unsigned char>>(std::string&, const void*, std::size_t,
                                                                              std::string_view, std::string_view,
                                                                              bool, std::vector<unsigned char>&);
