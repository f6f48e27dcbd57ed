// ff-clock
