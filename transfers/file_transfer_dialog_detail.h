// What the transfers window's sources share (file_transfer_dialog.cpp and the link and workers
// of file_transfer_dialog_link.h and file_transfer_dialog_workers.h).
#pragma once

#include "queue/file_transfer.h"

#include <functional>
#include <memory>

namespace TransfersWindowDetail {

using Job = std::shared_ptr<CFileTransfer>;

} // namespace TransfersWindowDetail
