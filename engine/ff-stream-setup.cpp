// ff-stream-setup
