// ff-timer
