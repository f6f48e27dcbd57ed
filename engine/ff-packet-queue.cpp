// ff-packet-queue
