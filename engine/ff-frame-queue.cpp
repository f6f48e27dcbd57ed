// ff-frame-queue
