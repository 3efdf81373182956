"""How long a test waits for something that must happen."""

# Generous, because the tests run on machines busy with other builds; a wait ends as soon as
# its condition holds, so a quick machine pays nothing for it. A wait meant to show that
# something does not happen passes its own short time instead.
PATIENCE = 60.0
