"""A first look at quor: statuses, bounds and names."""
import quor
from quor.utilx import get_combinations, get_update_lub

print("quor", quor.__version__)

# Bounds as a model normalises them for an integer and a binary variable.
print("integer bounds:", get_update_lub(1.2, 3.8, quor.INTEGER))
print("binary bounds:", get_update_lub(None, None, quor.BINARY))

# The keys and names of a 2 x 3 family of variables.
for key in get_combinations([[0, 1], ["a", "b", "c"]]):
    print(quor.name_str("x", key))

# A constraint-programming domain.
domain = quor.fromInterval([(0, 2), (5, 6)])
print("domain values:", sorted(domain.all_values()))

print("OPTIMAL counts as success:", quor.success(quor.OPTIMAL))
