// ff-callbacks
