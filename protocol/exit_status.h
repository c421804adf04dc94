#pragma once

// Exit statuses: the result was written; the image could not be identified,
// loaded, admitted, filtered or written; the command line cannot be used.
constexpr int kExitWritten = 0;
constexpr int kExitImageFailed = 1;
constexpr int kExitUsage = 2;
